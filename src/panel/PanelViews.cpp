#include "panel/PanelViews.h"

#include <QScrollArea>

#include "panel/SettingsView.h"
#include "panel/SignInView.h"
#include "system/TouchDensity.h"
#include "ui/Kit.h"
#include "ui/MainView.h"

namespace PanelViews {
QWidget* signInPage(AppModel& model) {
  // Below the view's own height the page scrolls; above it the view centres itself.
  auto* page = new QScrollArea;
  auto* body = stack::scroll(page);
  stack::v(body, 0)->addWidget(new SignInView(model));
  return page;
}

void install() {
  MainView::setHooks({[](AppModel& m) -> QWidget* { return signInPage(m); },
                      [](AppModel& m) -> QWidget* { return new SettingsView(m, TouchDensity::shared()); }});
}
}  // namespace PanelViews

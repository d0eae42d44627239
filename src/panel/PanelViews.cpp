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

namespace {
class Pages final : public MainView::Pages {
 public:
  QWidget* signInView(AppModel& model) const override { return signInPage(model); }
  QWidget* settingsView(AppModel& model) const override { return new SettingsView(model, TouchDensity::shared()); }
};
}  // namespace

const MainView::Pages& pages() {
  // It holds nothing: one serves every window.
  static const Pages p;
  return p;
}
}  // namespace PanelViews

#include "panel/PanelViews.h"

#include "panel/SettingsView.h"
#include "panel/SignInView.h"
#include "system/TouchDensity.h"
#include "ui/MainView.h"

namespace PanelViews {
void install() {
  MainView::setHooks({[](AppModel& m) -> QWidget* { return new SignInView(m); },
                      [](AppModel& m) -> QWidget* { return new SettingsView(m, TouchDensity::shared()); }});
}
}  // namespace PanelViews

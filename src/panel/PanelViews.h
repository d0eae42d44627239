#pragma once
#include "ui/MainView.h"

class AppModel;
class QWidget;

// The main window's sign-in and settings views, which this library builds on top of the
// window's own; the application and the screenshot renderer hand pages() to the windows they
// make.
namespace PanelViews {
const MainView::Pages& pages();
// The main window's page for a signed-out user: the sign-in view in a scroller.
QWidget* signInPage(AppModel& model);
}  // namespace PanelViews

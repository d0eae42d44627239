#pragma once

class AppModel;
class QWidget;

// Hands the main window the sign-in and settings views, which this library builds on top of
// the window's own. The application and the screenshot renderer each call it once.
namespace PanelViews {
void install();
// The main window's page for a signed-out user: the sign-in view in a scroller.
QWidget* signInPage(AppModel& model);
}  // namespace PanelViews

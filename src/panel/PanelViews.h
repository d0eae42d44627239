#pragma once

// Hands the main window the sign-in and settings views, which this library builds on top of
// the window's own. The application and the screenshot renderer each call it once.
namespace PanelViews {
void install();
}  // namespace PanelViews

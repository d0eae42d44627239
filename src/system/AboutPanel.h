#pragma once
#include <QIcon>
#include <QString>

class QDialog;

// The standard about panel: the application's icon, its name, its version and build, and its
// copyright line, in a small window of its own that blocks nothing. Asking again fronts the
// panel that is open.
struct AboutDetails {
  QString name;
  QString version;
  QString build;
  QString copyright;
  // Empty: the application's window icon.
  QIcon icon;
};

namespace AboutPanel {
// "Version 1.2 (34)", or the part that is known; empty when neither is.
QString versionLine(const QString& version, const QString& build);
// Shows the panel, or fronts and refreshes the one open, and returns it.
QDialog* show(const AboutDetails& details);
// The panel on screen, if any.
QDialog* current();
}  // namespace AboutPanel

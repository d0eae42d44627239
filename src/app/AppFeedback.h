#pragma once
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

class QMenu;

// The delegate's side of the feedback hub: its configuration at launch, the "Send Feedback…"
// entries, and the reopen question a forwarded relaunch asks first.
namespace AppFeedback {
// Did-finish-launching, after the window commands: the hub's keys and service, the Info
// values, then the reporter's activation.
void configure();

// The Info values the hub reads: the bundle's manifest inside an application folder, else the
// values this build was made with.
QVariantMap infoValues();

// scripts/run's local feedback service: its origin handed over in
// TIDEWICK_DEMO_FEEDBACK_ORIGIN, its key read from the test profile's "feedback.info" (a
// process's starting environment stays readable in /proc however it is unset later); taken
// only under a test profile, for a loopback origin and a well-formed key.
struct Service {
  QUrl origin;
  QString key;
};
std::optional<Service> demoService(bool profileActive, const QString& origin, const QString& key);
bool wellFormedKey(const QString& key);
// The "key=" line of <profileDir>/feedback.info, as the feedback stand-in writes it; empty
// without one.
QString profileKey(const QString& profileDir);

// The tray menu carries this build's application-menu items: a separator and the entry, placed
// by the caller above the Quit section.
void addTrayEntry(QMenu* trayMenu);
// A separator and the entry at the end of the main window's Help menu, once presence has built
// that menu bar; nothing without one.
void addHelpMenuEntry(QMenu* helpMenu);

// A relaunch forwarded by the single-instance socket asks an installed reopen delegate first;
// true when the delegate took it (none is installed in this application).
bool reopenHandled(bool hasVisibleWindows);
}  // namespace AppFeedback

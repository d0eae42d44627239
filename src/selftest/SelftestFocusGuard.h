#pragma once
#include <QString>
#include <QStringList>
#include <functional>

// Fails any test run that would take the keyboard focus: activation calls through platform::App
// report instead of activating, and the application becoming active or a non-activating window
// becoming the focus window is reported. A report ends the process with 97. Main thread only.
namespace SelftestFocusGuard {
inline constexpr int kTripExit = 97;

// KX_SELFTEST_FOCUS_GUARD is exactly "1".
bool requested();
// The application's name as the trip texts show it.
QString product();

// Arms when requested() and some argument after the first begins with "--"; the detail is the
// arguments after the first joined by single spaces.
void armIfRequested(const QStringList& args);
void arm(const QString& detail);
void disarm();
void setIntercepting(bool on);
bool armed();
bool intercepting();
QString detail();

// What a trip does; the default writes the report and exits with 97.
using TripHandler = std::function<void(const QString&)>;
TripHandler onTrip();
void setOnTrip(TripHandler handler);

// "--selftest-focus-guard": eleven checks and a summary; 0 when all passed, else 1.
int selftest();
}  // namespace SelftestFocusGuard

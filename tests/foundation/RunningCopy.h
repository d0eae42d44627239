#pragma once
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include "Processes.h"
#include "support/Spin.h"

// A launched copy as a person at the virtual display meets it: its socket, its log lines, its
// windows (xwininfo, xprop) and the keys typed at it (xdotool, through the X server).
namespace running {

// Turns until a running copy listens in the world's runtime folder.
inline bool waitForListener(const AppWorld& w, int ms = kPatienceMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (!QDir(w.runtime() + "/tidewick").entryList({"*.sock"}, QDir::System).isEmpty()) return true;
    QThread::msleep(20);
  }
  return false;
}

// Reads the running copy's stderr until `needle` shows up.
inline bool waitForErr(QProcess& p, QString& seen, const QString& needle, int ms = kPatienceMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    p.waitForReadyRead(50);
    seen += QString::fromUtf8(p.readAllStandardError());
    if (seen.contains(needle)) return true;
  }
  return false;
}

// Whether a launch became the profile's copy: it logged its launch, rather than ending.
inline bool startsAsTheCopy(QProcess& p, QString& seen) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < kPatienceMs) {
    const bool ended = p.state() == QProcess::NotRunning || p.waitForFinished(50);
    seen += QString::fromUtf8(p.readAllStandardError());
    if (seen.contains("launched ")) return true;
    if (ended) return false;
  }
  return false;
}

inline void stop(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  p.terminate();
  if (!p.waitForFinished(5000)) {
    p.kill();
    p.waitForFinished();
  }
}

inline QString tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  p.waitForFinished(kPatienceMs);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The X windows titled "Tidewick" that belong to process `pid`, with their sizes; the main window
// is the one at least 800 wide (notice cards are smaller).
struct Window {
  QString id;
  int width = 0;
};
inline QList<Window> windowsOf(qint64 pid) {
  static const QRegularExpression line(R"(^\s*(0x[0-9a-f]+) "Tidewick":.*\s(\d+)x\d+[+-]\d+[+-]\d+\s)",
                                       QRegularExpression::MultilineOption);
  QList<Window> out;
  for (auto it = line.globalMatch(tool("xwininfo", {"-root", "-tree"})); it.hasNext();) {
    const auto m = it.next();
    if (!tool("xprop", {"-id", m.captured(1), "_NET_WM_PID"}).contains(QStringLiteral("= %1").arg(pid))) continue;
    out.push_back({m.captured(1), m.captured(2).toInt()});
  }
  return out;
}

inline QString mainWindowOf(qint64 pid) {
  for (const Window& w : windowsOf(pid))
    if (w.width >= 800) return w.id;
  return {};
}

inline bool viewable(const QString& id) { return tool("xwininfo", {"-id", id}).contains("Map State: IsViewable"); }

// Whether the process shows any window titled "Tidewick".
inline bool showsWindow(qint64 pid) {
  for (const Window& w : windowsOf(pid))
    if (viewable(w.id)) return true;
  return false;
}

inline bool waitForWindow(qint64 pid, int ms = kPatienceMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (showsWindow(pid)) return true;
    QThread::msleep(100);
  }
  return false;
}

// The ICCCM state a window manager gave the window: "Normal", "Iconic", or empty.
inline QString wmState(const QString& id) {
  static const QRegularExpression state(R"(window state: (\w+))");
  return state.match(tool("xprop", {"-id", id, "WM_STATE"})).captured(1);
}

template <typename F>
bool waitFor(F done, int ms = kPatienceMs) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    if (done()) return true;
    QThread::msleep(100);
  }
  return done();
}

// Types a key chord ("ctrl+w") at whatever window holds the keyboard focus.
inline bool typeKeys(const QString& chord) {
  QProcess p;
  p.start("xdotool", {"key", chord});
  return p.waitForFinished(kPatienceMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Which window holds the keyboard focus, with its owner and title, for a test's failure message.
inline QString focusHolder() {
  const QString id = tool("xdotool", {"getwindowfocus"}).trimmed();
  if (id.isEmpty()) return QStringLiteral("no window");
  return QStringLiteral("window %1 (%2, %3)")
      .arg(id, tool("xprop", {"-id", id, "_NET_WM_PID"}).trimmed(), tool("xprop", {"-id", id, "WM_NAME"}).trimmed());
}

// Types the chord at window `id` once it holds the focus: a window is mapped before it is given
// the focus, and keys typed in between went to no window on a loaded machine.
inline bool typeKeysAt(const QString& id, const QString& chord) {
  const qulonglong wanted = id.toULongLong(nullptr, 16);
  if (!waitFor([&] { return tool("xdotool", {"getwindowfocus"}).trimmed().toULongLong() == wanted; })) return false;
  return typeKeys(chord);
}

}  // namespace running

#pragma once
#include <sys/prctl.h>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QWindow>
#include <csignal>
#include <cstdio>

#include "support/Spin.h"

// What a window manager puts on the root window of the shared test display, taken off once the
// manager has gone: i3 leaves _NET_SUPPORTED there when it ends, and Qt in any copy started later
// on the display, with no manager running, then asks that absent manager for the focus instead of
// taking it, so the copy's window never gets the keyboard. openbox leaves its check window's name.
inline void removeManagerTraces(const QProcessEnvironment& env) {
  QStringList args{"-root"};
  for (const char* property : {"_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW", "_NET_CLIENT_LIST",
                               "_NET_CLIENT_LIST_STACKING", "_NET_WORKAREA"})
    args << "-remove" << property;
  QProcess p;
  p.setProcessEnvironment(env);
  p.start("xprop", args);
  p.waitForFinished(kPatienceMs);
}

// openbox on the test display. Never --replace: where a manager runs already, openbox leaves
// and that one serves. Ready once some manager has claimed the root window and, in a process
// with windows of its own, gives a new window the focus: while openbox starts up it maps new
// windows without focusing them, and a test would measure that instead of the desktop.
class Openbox {
 public:
  static bool installed() { return !QStandardPaths::findExecutable("openbox").isEmpty(); }

  bool start(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    env_ = env;
    p_.setProcessEnvironment(env);
    p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // openbox shares the test's output: if the test dies without its destructors, openbox must go
    // too, or the test runner waits on that output until its time limit.
    p_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    p_.start(QStandardPaths::findExecutable("openbox"), {"--sm-disable"});
    if (!p_.waitForStarted(kPatienceMs)) return false;
    const bool claimed = waitFor([&] { return managerOnRoot(env); });
    if (p_.state() != QProcess::Running) std::fprintf(stderr, "openbox left: another window manager runs here\n");
    return claimed && focusesNewWindows();
  }
  // A manager that lags behind the application, as a loaded machine makes it: what the
  // application asks meanwhile waits in its queue, in order.
  // An ended manager has id 0, and a signal to 0 would stop or go on the whole process group.
  void pause() { sendSignal(SIGSTOP); }
  void resume() { sendSignal(SIGCONT); }
  void sendSignal(int sig) {
    if (const pid_t pid = pid_t(p_.processId()); pid > 0) ::kill(pid, sig);
  }
  ~Openbox() {
    if (p_.state() == QProcess::NotRunning) return;
    resume();
    p_.terminate();
    if (!p_.waitForFinished(kPatienceMs)) p_.kill(), p_.waitForFinished();
    removeManagerTraces(env_);
  }

 private:
  // Without an event loop of its own to turn: the caller may not be a Qt GUI process.
  template <typename F>
  static bool waitFor(F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > kPatienceMs) return false;
      QThread::msleep(20);
    }
    return true;
  }
  static QByteArray xprop(const QProcessEnvironment& env, const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start("xprop", args);
    return p.waitForFinished(kPatienceMs) && p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
  }
  // The root names a check window that still exists: a manager that left keeps its name on the
  // root, pointing at a window gone with it.
  static bool managerOnRoot(const QProcessEnvironment& env) {
    const QRegularExpressionMatch m =
        QRegularExpression(R"(window id # (0x[0-9a-f]+))")
            .match(QString::fromLatin1(xprop(env, {"-root", "_NET_SUPPORTING_WM_CHECK"})));
    return m.hasMatch() && !xprop(env, {"-id", m.captured(1), "_NET_SUPPORTING_WM_CHECK"}).isEmpty();
  }
  static bool focusesNewWindows() {
    // qGuiApp is a plain downcast, wrong (and caught by UBSan) in a process without windows.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || QGuiApplication::platformName() != "xcb")
      return true;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kPatienceMs) {
      QWindow probe;
      probe.resize(120, 80);
      probe.show();
      probe.requestActivate();
      if (spinUntil([&] { return QGuiApplication::focusWindow() == &probe; }, 2000)) return true;
    }
    std::fprintf(stderr, "no window manager gave a new window the focus\n");
    return false;
  }
  QProcess p_;
  QProcessEnvironment env_;
};

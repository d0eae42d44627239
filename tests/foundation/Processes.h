#pragma once
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <ostream>

#include "platform/Profile.h"
#include "platform/Settings.h"
#include "support/Spin.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Runs the built application in a world of its own: temporary HOME, XDG folders, runtime
// folder and test profile, with none of the caller's test switches.
struct AppWorld {
  QTemporaryDir root;
  QProcessEnvironment env;

  AppWorld() {
    env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"TIDEWICK_PROFILE_DIR", "VOVUD_CAPTURE_DEFAULTS_SUITE", "KX_SELFTEST_FOCUS_GUARD",
                          "TIDEWICK_LOG_STDERR", "KX_UPDATE_OFF", "TIDEWICK_DEMO_TOKEN"})
      env.remove(v);
    const QString r = root.path();
    for (const char* d : {"home", "data", "config", "cache", "state", "runtime", "profile", "tmp"}) QDir(r).mkpath(d);
    QFile::setPermissions(r + "/runtime", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("HOME", r + "/home");
    env.insert("XDG_DATA_HOME", r + "/data");
    env.insert("XDG_CONFIG_HOME", r + "/config");
    env.insert("XDG_CACHE_HOME", r + "/cache");
    env.insert("XDG_STATE_HOME", r + "/state");
    env.insert("XDG_RUNTIME_DIR", r + "/runtime");
    env.insert("TMPDIR", r + "/tmp");
    env.insert("TIDEWICK_PROFILE_DIR", r + "/profile");
  }
  QString profile() const { return root.path() + "/profile"; }

  // A launched copy starts its model: point it at a closed loopback port, never the real service.
  void offline() { pointAt("http://127.0.0.1:1/api/v1"); }
  // The profile's own defaults suite names the service the launched copy talks to.
  bool pointAt(const QString& apiBase) { return Settings::apiBase.set(*Profile::storeOf(profile()), apiBase); }
  QString runtime() const { return root.path() + "/runtime"; }

  // Lets the application pick its own platform: the display when there is one, else offscreen.
  void ownPlatform() { env.remove("QT_QPA_PLATFORM"); }
  void headless() {
    ownPlatform();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
  }
};

struct Finished {
  int code = -1;
  bool normal = false;
  QString out, err;
  QStringList errLines() const { return err.split('\n', Qt::SkipEmptyParts); }
  QStringList outLines() const { return out.split('\n', Qt::SkipEmptyParts); }
};

inline QString appBinary() { return qEnvironmentVariable("TIDEWICK_BINARY"); }

inline void startApp(QProcess& p, const QStringList& args, const QProcessEnvironment& env) {
  p.setProgram(appBinary());
  p.setArguments(args);
  p.setProcessEnvironment(env);
  p.start();
}

inline Finished finish(QProcess& p, int ms = kPatienceMs) {
  Finished f;
  if (!p.waitForFinished(ms)) {
    p.kill();
    p.waitForFinished();
    return f;
  }
  f.code = p.exitCode();
  f.normal = p.exitStatus() == QProcess::NormalExit;
  f.out = QString::fromUtf8(p.readAllStandardOutput());
  f.err = QString::fromUtf8(p.readAllStandardError());
  return f;
}

inline Finished runApp(const QStringList& args, const QProcessEnvironment& env, int ms = kPatienceMs) {
  QProcess p;
  startApp(p, args, env);
  return finish(p, ms);
}

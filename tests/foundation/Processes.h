#pragma once
#include <pwd.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

  // Has the account record (getpwuid, through nss_wrapper's stand-in for the passwd file) name
  // the world's HOME: where updates install and what may start at login go by the record, never
  // by HOME. An empty answer, or why it cannot.
  QString accountAtHome() {
    QString library;
    QStringList dirs{QStringLiteral("/usr/lib"), QStringLiteral("/usr/lib64")};
    for (const QString& arch : QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("*-linux-*")}, QDir::Dirs))
      dirs << "/usr/lib/" + arch;
    for (const QString& dir : dirs)
      if (QFileInfo::exists(dir + "/libnss_wrapper.so")) library = dir + "/libnss_wrapper.so";
    if (library.isEmpty())
      return QStringLiteral("libnss_wrapper.so is missing (scripts/setup installs libnss-wrapper)");
    const passwd* me = ::getpwuid(::getuid());
    if (!me) return QStringLiteral("this account has no record");
    const QString passwdFile = root.path() + "/passwd", groupFile = root.path() + "/group";
    QFile pw(passwdFile), gr(groupFile);
    if (!pw.open(QIODevice::WriteOnly) || !gr.open(QIODevice::WriteOnly))
      return QStringLiteral("cannot write the record");
    pw.write(QStringLiteral("%1:x:%2:%3::%4:/bin/sh\n")
                 .arg(QString::fromUtf8(me->pw_name))
                 .arg(me->pw_uid)
                 .arg(me->pw_gid)
                 .arg(env.value("HOME"))
                 .toUtf8());
    gr.write(QStringLiteral("%1:x:%2:\n").arg(QString::fromUtf8(me->pw_name)).arg(me->pw_gid).toUtf8());
    env.insert("LD_PRELOAD", library);
    env.insert("NSS_WRAPPER_PASSWD", passwdFile);
    env.insert("NSS_WRAPPER_GROUP", groupFile);
    // A sanitizer build wants its runtime first among the loaded libraries, and its runtime
    // refuses the wrapper's loading of libc with RTLD_DEEPBIND, which only guards against a
    // program defining the lookup functions itself.
    env.insert("NSS_WRAPPER_DISABLE_DEEPBIND", "1");
    const QString asan = env.value("ASAN_OPTIONS");
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ':') + "verify_asan_link_order=0");
    return {};
  }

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

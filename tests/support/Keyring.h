#pragma once
// Helpers for suites that run against the real Secret Service of the session bus
// (scripts/with-desktop starts one), and for the child processes they start where a case needs
// another process state (a test profile, a locked keyring, no bus).
// glib names a field `signals`, which Qt defines as a keyword: this header may come after Qt's.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include "platform/Keychain.h"

#include "support/Need.h"
#include "support/Spin.h"

namespace keyring {

inline bool reachable() {
  const auto s = platform::Keychain::read("com.quorvane.tidewick.probe", "none").status;
  return s != platform::Keychain::Status::Unavailable && s != platform::Keychain::Status::NoService;
}

// The labels of the items stored under one service and account.
inline QStringList itemLabels(const char* service, const char* account) {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer)service);
  g_hash_table_insert(attrs, (gpointer) "account", (gpointer)account);
  GList* items = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  QStringList labels;
  for (GList* l = items; l; l = l->next) {
    gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
    labels << QString::fromUtf8(label);
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  return labels;
}

// Locks the default collection through the Secret Service, as the user's lock would.
inline bool lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* c =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (!c) return false;
  GList* objects = g_list_append(nullptr, c);
  GList* locked = nullptr;
  const gint n = secret_service_lock_sync(svc, objects, nullptr, &locked, &error);
  g_list_free(objects);
  g_list_free_full(locked, g_object_unref);
  g_object_unref(c);
  g_object_unref(svc);
  return n == 1;
}

// True when a file below `folder` holds `needle`: a secret that fell back to a file.
inline bool anyFileHolds(const QString& folder, const QByteArray& needle) {
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) return true;
  }
  return false;
}

// A session bus's configuration that starts no service, so nothing on it provides the Secret
// Service; its socket goes into `socketDir`.
inline QByteArray busWithoutServices(const QString& socketDir) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" +
         QFile::encodeName(socketDir) + R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Runs a program to its end (a hang is cut off after two minutes): its exit code, -1 when it
// hung, -2 when it crashed.
inline int runChild(const QStringList& program, const QProcessEnvironment& env) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(program.first(), program.mid(1));
  if (!p.waitForFinished(120000)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
}

// Runs this test program again as `--child <mode>` on a private bus with its own unlocked
// keyring, which the child may lock: its exit code, 97 when no keyring daemon started. The child
// and its daemon live in a home of their own, runtime folder included: the daemon keeps its
// keyrings under XDG_DATA_HOME, which this process names outright (see TempHome), and finds a
// running daemon by XDG_RUNTIME_DIR; either one inherited would hand it the session's keyring,
// or the user's login keyring that the password here does not open.
inline int runChildWithOwnKeyring(const QString& mode, const QString& keyringHome) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", keyringHome);
  env.insert("XDG_DATA_HOME", keyringHome + "/.local/share");
  env.insert("XDG_CONFIG_HOME", keyringHome + "/.config");
  env.insert("XDG_CACHE_HOME", keyringHome + "/.cache");
  env.insert("XDG_STATE_HOME", keyringHome + "/.local/state");
  const QString runtime = keyringHome + "/runtime";
  if (!QDir().mkpath(runtime) ||
      !QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
    return 96;
  env.insert("XDG_RUNTIME_DIR", runtime);
  const QString script = QStringLiteral(
      "printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 97; "
      "exec \"$0\" --child \"$1\"");
  const int code =
      runChild({"dbus-run-session", "--", "sh", "-c", script, QCoreApplication::applicationFilePath(), mode}, env);
  // The daemon ends after its bus has gone, and removes its control folder from the runtime folder
  // as it goes: a removal of the home meanwhile fails on what the daemon removed first and leaves
  // folders behind.
  spinUntil([&] { return !QFileInfo::exists(runtime + "/keyring"); });
  return code;
}

}  // namespace keyring

// Skips a case where no keyring answers, except under scripts/with-desktop, where one must.
#define NEED_KEYRING() NEED(keyring::reachable() ? "" : "no Secret Service on this bus; run under scripts/with-desktop")

/*
 * Keeps the settings of a process that runs under a profile folder apart from the standard ones.
 * The folder's path is hashed into a suite name, and that name selects the store. An environment
 * variable can name another suite, and each choice of store is made once per process.
 */
#include "platform/Profile.h"

#include <QCryptographicHash>

#include "platform/Paths.h"

namespace Profile {

QString dir() { return platform::Paths::profileDir(); }

bool active() { return !dir().isEmpty(); }

QString ownSuite() { return suiteFor(dir()); }

QString suiteFor(const QString& dir) {
  const QByteArray digest = QCryptographicHash::hash(dir.toUtf8(), QCryptographicHash::Sha256);
  // The first 8 digest bytes give 16 hex digits, whatever the path's length. The path is hashed as
  // spelled, so "prof" and "prof/" give two names.
  return "com.quorvane.tidewick.profile." + QString::fromLatin1(digest.left(8).toHex());
}

platform::Defaults& defaults() {
  static platform::Defaults* store = [] {
    if (!active()) return &platform::Defaults::standard();
    const QString named = qEnvironmentVariable("VOVUD_CAPTURE_DEFAULTS_SUITE");
    if (!named.isEmpty())
      if (platform::Defaults* d = platform::Defaults::suite(named)) return d;
    return platform::Defaults::suite(ownSuite());
  }();
  return *store;
}

std::unique_ptr<platform::Defaults> storeOf(const QString& dir) {
  return platform::Defaults::scratch(platform::Paths::preferencesFolderOf(dir) + u'/' + suiteFor(dir) + ".json");
}

platform::Defaults& captureSuiteOrStandard() {
  static platform::Defaults* store = [] {
    const QString named = qEnvironmentVariable("VOVUD_CAPTURE_DEFAULTS_SUITE");
    if (!named.isEmpty())
      if (platform::Defaults* d = platform::Defaults::suite(named)) return d;
    return &platform::Defaults::standard();
  }();
  return *store;
}

}  // namespace Profile

#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <string>

#include "platform/CodeIdentity.h"

// A private folder that passes the owner-root rule: made by root, mode 0755, under folders that
// pass the rule too (never under /tmp or /var/tmp, which everyone may write). Removed with all it
// holds when this object goes. `why()` says what stood in the way when it could not be made.
class RootOwnedFolder {
 public:
  RootOwnedFolder() {
    if (geteuid() != 0) {
      why_ = QStringLiteral("a root-owned folder needs root to make it; running as uid %1").arg(geteuid());
      return;
    }
    for (const char* base : {"/usr/local/lib", "/opt", "/var/lib", "/usr/local"}) {
      if (!platform::CodeIdentity::systemOwned(base)) continue;
      std::string name = std::string(base) + "/tidewick-test-XXXXXX";
      if (!mkdtemp(name.data())) continue;
      if (chmod(name.c_str(), 0755) == 0 && platform::CodeIdentity::systemOwned(name)) {
        path_ = QString::fromStdString(name);
        return;
      }
      rmdir(name.c_str());
    }
    why_ = QStringLiteral(
        "none of /usr/local/lib, /opt, /var/lib, /usr/local passes the owner-root rule and takes a new folder");
  }
  ~RootOwnedFolder() {
    if (!path_.isEmpty()) QDir(path_).removeRecursively();
  }
  RootOwnedFolder(const RootOwnedFolder&) = delete;
  RootOwnedFolder& operator=(const RootOwnedFolder&) = delete;

  bool valid() const { return !path_.isEmpty(); }
  const QString& path() const { return path_; }
  const QString& why() const { return why_; }

  // A root-owned copy of a program, mode 0755; empty when the copy failed.
  QString install(const QString& program, const QString& name) const {
    const QString target = path_ + '/' + name;
    const QByteArray t = QFile::encodeName(target);
    if (!QFile::copy(program, target) || chmod(t.constData(), 0755) != 0 || chown(t.constData(), 0, 0) != 0)
      return QString();
    return target;
  }

 private:
  QString path_;
  QString why_;
};

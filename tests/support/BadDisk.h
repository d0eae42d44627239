#pragma once
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <string>

// A folder on a disk that fails writes for real: a small tmpfs filled to the last block, or one
// remounted read-only. Mounting needs a mount namespace of the process's own, so the test that
// needs one runs again as a child under `unshare -rm` (a user and mount namespace: no root
// needed, and nothing is mounted outside the child).
namespace baddisk {

inline constexpr const char* kModeVariable = "TIDEWICK_BAD_DISK";
inline constexpr const char* kFolderVariable = "TIDEWICK_BAD_DISK_FOLDER";

// In the parent: runs `test` (a DISABLED_ GoogleTest name) of this binary in the child with the
// mode ("full" or "read-only") and folder named; gives its exit code and what it printed.
inline std::pair<int, QString> runChild(const QString& test, const QString& mode, const QString& folder) {
  // The child's temporary files go into a folder removed here, once the child and its mounts are
  // gone: a file it wrote before mounting over its folder is hidden from its own clean-up.
  QTemporaryDir tmp;
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("TMPDIR"), tmp.path());
  env.insert(kModeVariable, mode);
  env.insert(kFolderVariable, folder);
  // In a suite that ctest runs in shares, the child would otherwise look for `test` in its
  // parent's share only, and run nothing where the test falls in another.
  for (const char* sharding : {"GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"})
    env.remove(QString::fromLatin1(sharding));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QStringLiteral("unshare"), {QStringLiteral("-rm"), QCoreApplication::applicationFilePath(),
                                          "--gtest_filter=" + test, QStringLiteral("--gtest_also_run_disabled_tests")});
  if (!child.waitForStarted() || !child.waitForFinished(5 * 60 * 1000)) return {-1, child.errorString()};
  return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1, QString::fromLocal8Bit(child.readAll())};
}

// In the child: mounts a tmpfs of `size` (64 KB unless told) on `folder`; empty when it worked,
// else why not.
inline std::string mountSmall(const QString& folder, const std::string& size = "64k") {
  const std::string options = "size=" + size + ",mode=0700";
  if (::mount("tmpfs", folder.toLocal8Bit().constData(), "tmpfs", 0, options.c_str()) == 0) return {};
  return std::string("mount tmpfs: ") + std::strerror(errno);
}

// In the child: mounts the small disk on the folder of `file`, with the file on it as it was.
// Empty when it worked, else why not.
inline std::string moveOntoSmall(const QString& file) {
  QFile old(file);
  if (!old.open(QIODevice::ReadOnly)) return "cannot read " + file.toStdString();
  const QByteArray bytes = old.readAll();
  old.close();
  if (std::string why = mountSmall(QFileInfo(file).path()); !why.empty()) return why;
  QFile moved(file);
  if (!moved.open(QIODevice::WriteOnly) || moved.write(bytes) != bytes.size())
    return "cannot write " + file.toStdString() + " on the small disk";
  return {};
}

// In the child, after the files a test needs are in place: fills the disk to its last block
// ("full"), or but for `spare` bytes, or remounts it read-only. Empty when it worked, else why not.
inline std::string spoil(const QString& folder, const QString& mode, long long spare = 0) {
  if (mode == QStringLiteral("read-only")) {
    if (::mount(nullptr, folder.toLocal8Bit().constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return {};
    return std::string("remount read-only: ") + std::strerror(errno);
  }
  FILE* filler = std::fopen((folder + QStringLiteral("/filler")).toLocal8Bit().constData(), "w");
  if (!filler) return std::string("filler: ") + std::strerror(errno);
  static const char block[512] = {};
  if (spare > 0) {
    struct statvfs fs {};
    if (::statvfs(folder.toLocal8Bit().constData(), &fs) != 0) return std::string("statvfs: ") + std::strerror(errno);
    long long left = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) - spare;
    while (left > 0 && std::fwrite(block, 1, sizeof block, filler) == sizeof block) left -= sizeof block;
    const bool ok = std::fclose(filler) == 0 && left <= 0;
    return ok ? std::string() : std::string("filling: ") + std::strerror(errno);
  }
  while (std::fwrite(block, 1, sizeof block, filler) == sizeof block && std::fflush(filler) == 0) {
  }
  const int why = errno;
  std::fclose(filler);
  return why == ENOSPC ? std::string() : std::string("filling: ") + std::strerror(why);
}

// In the child: makes a disk `spoil` made read-only writable again. Empty when it worked, else
// why not.
inline std::string mend(const QString& folder) {
  if (::mount(nullptr, folder.toLocal8Bit().constData(), nullptr, MS_REMOUNT, nullptr) == 0) return {};
  return std::string("remount writable: ") + std::strerror(errno);
}

}  // namespace baddisk

#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

namespace KXUpdate {

struct UnzipLimits {
  qint64 maxEntries = 4096;
  qint64 maxBytes = 512LL * 1024 * 1024;
};

// Unpacks a zip archive held in memory into the existing folder `into`, writing every file
// ourselves: only files and folders, names relative and without "..", each name once, nothing
// followed through a link, modes 0644 or 0755 (0755 for folders and for files the archive marks
// executable). False with the reason in `why` at the first entry refused; what was written up
// to then stays inside `into`. A file or folder the system would not write sets `systemError` to
// its error number (ENOSPC: the disk is full).
bool unzip(const QByteArray& zip, const QString& into, QString* why, const UnzipLimits& limits = {},
           int* systemError = nullptr);
// The room the archive's entries say they take once unpacked, on a disk of 4 KB blocks; nothing
// when it cannot be read.
std::optional<qint64> unpackedSize(const QByteArray& zip, QString* why);

}  // namespace KXUpdate

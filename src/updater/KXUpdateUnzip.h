#pragma once
#include <QByteArray>
#include <QString>

namespace KXUpdate {

struct UnzipLimits {
  qint64 maxEntries = 4096;
  qint64 maxBytes = 512LL * 1024 * 1024;
};

// Unpacks a zip archive held in memory into the existing folder `into`, writing every file
// ourselves: only files and folders, names relative and without "..", each name once, nothing
// followed through a link, modes 0644 or 0755 (0755 for folders and for files the archive marks
// executable). False with the reason in `why` at the first entry refused; what was written up
// to then stays inside `into`.
bool unzip(const QByteArray& zip, const QString& into, QString* why, const UnzipLimits& limits = {});

}  // namespace KXUpdate

#pragma once
#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace platform {

// Small files of the user's that something else may have put a FIFO, a device or a link in
// place of: looked at without waiting on what is there, and never written through a link.
namespace FileAccess {
// The bytes of the regular file at `path`, read without waiting on a FIFO or a device in its
// place; a link is followed only with `followLink`. Nothing when it cannot be read, and then
// `why` (when given) holds the reason as a sentence's part ("<path> is not a regular file"),
// or stays empty when nothing is at `path`. A file larger than `limit` bytes is not read: the
// files read so are a few kilobytes, and one of gigabytes would hold the memory and the thread.
constexpr qint64 kSmallFileLimit = 4 * 1024 * 1024;
std::optional<QByteArray> readRegular(const QString& path, bool followLink, QString* why = nullptr,
                                      qint64 limit = kSmallFileLimit);
// Appends `text` to the log file at `path` in one write, so lines of two writers never
// interleave. A file grown past `limit` bytes is started afresh, a link there is never
// followed and anything but a regular file is never written; the folder is made when missing.
// False when the text was lost: a log that cannot be written costs only its lines.
bool appendToLog(const QString& path, const QByteArray& text, qint64 limit);
}  // namespace FileAccess

}  // namespace platform

#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

#include <QCoroTask>

// Report bodies the service has not acknowledged yet, one "<UUID>.json" file each, in an
// owner-only folder of the support folder (under a test profile, the profile's own). A file is
// written aside, flushed and renamed, so a crash never leaves half a report; each save also
// clears our own old leftovers.
namespace FeedbackOutbox {
constexpr int kKeepDays = 30;
constexpr int kKeepCount = 100;
constexpr int kTempAgeSeconds = 3600;

QString directory();

// Runs on the hub's queue; the caller awaits. Nothing when the folder is not ours or the write
// fails. `now` names the file and is what older copies are pruned against.
QCoro::Task<std::optional<QString>> save(QByteArray body, QDateTime now);
QCoro::Task<> remove(std::optional<QString> path);

// The same work on the calling thread, in a given folder.
std::optional<QString> saveIn(const QString& folder, const QByteArray& body, const QDateTime& now);
void removeFile(const QString& path);
// Deletes our files older than kKeepDays or beyond the newest kKeepCount, and our temp files
// older than kTempAgeSeconds; nothing else in the folder.
void prune(const QString& folder, const QDateTime& now);
}  // namespace FeedbackOutbox

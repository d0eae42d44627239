#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

namespace platform {

// What the system tells about a running process: its arguments, when it started, its name.
// A process that is gone, or one we may not look at, tells nothing.
namespace Process {
// The arguments this process was started with, as the system keeps them: readable before any
// application object exists and untouched by what the toolkit strips from its own copy.
// Nothing when they cannot be read.
std::optional<QStringList> ownArguments();
// When the process started, in clock ticks after boot (the unit CodeIdentity counts in). The
// same value read twice means the same process, even if its id was given to another meanwhile.
std::optional<unsigned long long> startTime(qint64 pid);
std::optional<unsigned long long> ownStartTime();
// Whether the process `pid` that started at `startTicks` still runs: it has not ended, is not
// waiting to be reaped, and its id was not given to another meanwhile.
bool alive(qint64 pid, unsigned long long startTicks);
// The short command name the system keeps for the process; empty when it is gone.
QString commandName(qint64 pid);
// The other processes whose image is the file at `program` (a resolved path).
QList<qint64> running(const QString& program);
}  // namespace Process

}  // namespace platform

#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>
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
// Where the program this process runs is now: its image file's path as the system names it at
// this moment, which follows a rename of a folder above it (unlike Bundle::executable, taken at
// the start). Empty when it cannot be read, or the file was removed.
QString ownImage();
// The other processes whose image is the file at `program` (a resolved path).
QList<qint64> running(const QString& program);

// Where a program started by `startQuiet` stands apart from us.
enum class Apart {
  group,    // a process group of its own, killed when the thread that started it ends (and so
            // when we are killed): its group is killed with it
  session,  // a session of its own: it outlives us, with no terminal
};
struct Started {
  qint64 pid = -1;     // -1: it did not start
  bool setUp = false;  // false: the start could not be set up
  int error = 0;       // the error number the start, or the step of its set-up that failed, gave
};
// Starts the program `argv[0]` with `argv`: its standard streams on the null device, no other
// descriptor of ours, no signal blocked or ignored.
Started startQuiet(const QStringList& argv, Apart apart);

// How a program run to its end went.
struct Ending {
  enum class Kind {
    exited,      // `value` is its exit status
    signalled,   // `value` is the signal that ended it
    timedOut,    // it ran past its time and was killed
    stopped,     // `stop` asked for the end first, and it was killed
    notStarted,  // `value` is the error number (0: the start could not be set up)
    lost,        // something else reaped it: how it ended is unknown
  };
  Kind kind = Kind::notStarted;
  int value = 0;
};
// Runs `program` with `arguments` and waits for its end: its standard streams on the null device,
// no other descriptor of ours, no signal blocked or ignored, in a process group of its own. When
// `seconds` pass, or `stop` (asked every 50 ms) answers true, first, it is killed. Whatever of its
// group still runs once it has ended is killed too. Blocks the calling thread.
Ending runToEnd(const QString& program, const QStringList& arguments, int seconds, const std::function<bool()>& stop);
}  // namespace Process

}  // namespace platform

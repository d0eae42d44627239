#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>

#include "platform/CodeIdentity.h"
#include "platform/Process.h"
#include "support/ProcFs.h"
#include "support/Spawn.h"
#include "support/Spin.h"

namespace Process = platform::Process;

// A command name may hold spaces and parentheses, which the system's own status line does not
// quote: the start time must still be the one of the process, its name as it was given.
TEST(Process, TellsStartAndNameOfARunningProcessAndNothingOnceItIsGone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString tool = dir.path() + "/a) b (c";
  // The system names a process after the path it was started by.
  ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sleep"), tool));
  QProcess child;
  child.start(tool, {QStringLiteral("600")});
  ASSERT_TRUE(child.waitForStarted(kPatienceMs));
  const qint64 pid = child.processId();

  const auto started = Process::startTime(pid);
  ASSERT_TRUE(started);
  EXPECT_EQ(Process::startTime(pid), started);
  EXPECT_GE(*started, Process::ownStartTime().value_or(~0ULL));
  EXPECT_LE(*started, platform::CodeIdentity::bootTicksNow());
  EXPECT_EQ(Process::commandName(pid), QStringLiteral("a) b (c"));

  child.kill();
  ASSERT_TRUE(child.waitForFinished(kPatienceMs));
  EXPECT_FALSE(Process::startTime(pid));
  EXPECT_EQ(Process::commandName(pid), QString());
}

TEST(Process, KnowsItsOwnStartAndArguments) {
  const auto own = Process::ownStartTime();
  ASSERT_TRUE(own);
  EXPECT_EQ(Process::startTime(QCoreApplication::applicationPid()), own);
  // The test framework takes its own options out of the application's copy; the system's keeps
  // every one, starting with the same program.
  const auto args = Process::ownArguments();
  ASSERT_TRUE(args);
  ASSERT_FALSE(args->isEmpty());
  EXPECT_EQ(args->first(), QCoreApplication::arguments().first());
  EXPECT_GE(args->size(), QCoreApplication::arguments().size());
  for (const qint64 none : {qint64(0), qint64(-1)}) {
    EXPECT_FALSE(Process::startTime(none)) << none;
    EXPECT_EQ(Process::commandName(none), QString()) << none;
  }
}

// A start that fails says why with the error number its failing step gave, never whatever errno
// held before: the posix_spawn calls answer theirs instead of setting errno.
TEST(Process, AFailedStartTellsTheErrorOfTheStepThatFailed) {
  struct Case {
    const char* name;
    QStringList argv;
    Process::Apart apart;
    bool setUp;
    int error;
  };
  const Case cases[] = {
      {"no program, in a group", {}, Process::Apart::group, false, EINVAL},
      {"no program, in a session", {}, Process::Apart::session, false, EINVAL},
      {"a program that is not there, in a group", {"/nonexistent/tidewick"}, Process::Apart::group, true, ENOENT},
      {"a program that is not there, in a session", {"/nonexistent/tidewick"}, Process::Apart::session, true, ENOENT},
  };
  for (const Case& c : cases) {
    errno = EPERM;  // left by some earlier call
    const Process::Started s = Process::startQuiet(c.argv, c.apart);
    EXPECT_EQ(s.pid, -1) << c.name;
    EXPECT_EQ(s.setUp, c.setUp) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
  }
}

// A copy killed while it probes a staged build that hangs takes the probe with it, where the
// probe would otherwise run for good in its own group; the swap script, started apart on purpose,
// outlives it.
TEST(Process, AProbeEndsWithTheCopyThatRanItAndADetachedStartOutlivesIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A staged build that hangs as it starts, whatever it is asked.
  const QString build = dir.path() + "/hangs";
  {
    QFile f(build);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexec /bin/sleep 3600\n");
  }
  ASSERT_TRUE(QFile::setPermissions(build, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  Spawned parent = spawnProcess({QStringLiteral(PROBE_PARENT), build}, QProcess::systemEnvironment());
  ASSERT_GT(parent.pid, 0);
  // The detached one's pid, then the probe: both once they run the build's program.
  QByteArray line;
  char ch = 0;
  while (::read(parent.out, &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t detached = pid_t(line.toInt());
  ASSERT_GT(detached, 0) << line.constData();
  pid_t probe = 0;
  ASSERT_TRUE(spinUntil([&] {
    for (const procs::Process& p : procs::childrenOf(parent.pid))
      if (p.pid != detached && p.name == "sleep") probe = p.pid;
    return probe != 0 && procs::of(detached).name == "sleep";
  }));

  ASSERT_EQ(::kill(parent.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent.pid, &status, 0), parent.pid);
  ::close(parent.out);
  const auto ended = [](pid_t pid) {
    const procs::Process p = procs::of(pid);
    return p.pid == 0 || p.state == 'Z';
  };
  EXPECT_TRUE(spinUntil([&] { return ended(probe); })) << "the probe " << probe << " outlived the copy";
  // Both were told at the same moment, when the copy ended: the probe is gone, so the detached
  // one would be too.
  EXPECT_FALSE(ended(detached)) << "the detached start ended with the copy";

  for (const pid_t pid : {probe, detached}) ::kill(pid, SIGKILL);
  EXPECT_TRUE(spinUntil([&] { return ended(probe) && ended(detached); }));
}

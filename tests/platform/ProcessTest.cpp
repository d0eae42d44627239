#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/CodeIdentity.h"
#include "platform/Process.h"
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

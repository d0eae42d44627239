// A copy of ours at the moment it probes a staged build: it starts the program detached, as the
// swap script is started, prints that one's pid, then runs the program to its end in a group of
// its own, as the build's --version probe does, until the test kills it.
#include <cstdio>

#include <QStringList>

#include "platform/Process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace Process = platform::Process;
  const QString program = QString::fromLocal8Bit(argv[1]);
  const Process::Started detached = Process::startQuiet({program}, Process::Apart::session);
  std::printf("%lld\n", detached.pid);
  std::fflush(stdout);
  Process::runToEnd(program, {QStringLiteral("--version")}, 3600, {});
  return 0;
}

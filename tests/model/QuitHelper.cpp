// The application's quit step in a process of its own: a live model under the test profile
// serves its code socket, prints the socket's path and waits. "quit" quits, as the user would,
// once the test writes a line on stdin (after it has seen the socket); "TERM", "INT" or "HUP"
// wait for that signal from the test.
#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

#include "core/AppModel.h"
#include "core/Quit.h"
#include "platform/Paths.h"
#include "platform/QuitPath.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString how = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
  AppModel model(false);
  Quit::install(model);
  // What the delegate does: the event loop's end runs the quit list.
  platform::QuitPath::runAtLoopEnd();
  model.startCodes();
  std::printf("%s\n", platform::Paths::codeSocketPath().toUtf8().constData());
  std::fflush(stdout);
  QSocketNotifier command(STDIN_FILENO, QSocketNotifier::Read);
  command.setEnabled(how == QLatin1String("quit"));
  QObject::connect(&command, &QSocketNotifier::activated, &app, [&command] {
    char c;
    // A line, or the test's end of input: either way the test is done looking.
    if (::read(STDIN_FILENO, &c, 1) <= 0 || c == '\n') {
      command.setEnabled(false);
      platform::QuitPath::quit();
    }
  });
  return app.exec();
}

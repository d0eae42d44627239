// The application's quit step in a process of its own: a live model under the test profile
// serves its code socket, prints the socket's path and waits. "quit" quits after a moment, as
// the user would; "TERM", "INT" or "HUP" wait for that signal from the test.
#include <QCoreApplication>
#include <QTimer>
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
  if (how == QLatin1String("quit")) QTimer::singleShot(200, &app, [] { platform::QuitPath::quit(); });
  return app.exec();
}

// tidewick-notifyserver: takes org.freedesktop.Notifications on the session bus and prints
// one line per notification, for trying the app inside a private desktop session.
// With --click-after MS it clicks each notification's default action that long after it came.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "FakeNotifyServer.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int clickAfter = -1;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i)
    if (args[i] == "--click-after" && i + 1 < args.size()) clickAfter = args[++i].toInt();
  FakeNotifyServer server;
  if (!server.start()) {
    std::fprintf(stderr, "tidewick-notifyserver: the notification name is taken or there is no session bus\n");
    return 1;
  }
  server.onNotify = [&](const FakeNotifyServer::Note& n) {
    std::printf("notify %u [%s] %s: %s\n", n.id, qPrintable(n.appName), qPrintable(n.summary), qPrintable(n.body));
    std::fflush(stdout);
    if (clickAfter >= 0) QTimer::singleShot(clickAfter, &server, [&server, id = n.id] { server.invokeAction(id); });
  };
  std::printf("tidewick-notifyserver: ready\n");
  std::fflush(stdout);
  return app.exec();
}

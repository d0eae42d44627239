// tidewick-notifyserver: takes org.freedesktop.Notifications on the session bus and prints
// one line per notification, for trying the app inside a private desktop session.
// With --click-after MS it clicks each notification's default action that long after it came;
// a line "click ID" on standard input clicks that one's default action at once, as a person does.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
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
  QByteArray input;
  QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&commands, &QSocketNotifier::activated, &server, [&] {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      commands.setEnabled(false);
      return;
    }
    input.append(buf, n);
    for (qsizetype nl; (nl = input.indexOf('\n')) >= 0; input.remove(0, nl + 1)) {
      const QList<QByteArray> words = input.left(nl).simplified().split(' ');
      bool ok = false;
      const uint id = words.value(1).toUInt(&ok);
      if (words.value(0) == "click" && ok) {
        server.invokeAction(id);
        std::printf("clicked %u\n", id);
        std::fflush(stdout);
      }
    }
  });
  std::printf("tidewick-notifyserver: ready\n");
  std::fflush(stdout);
  return app.exec();
}

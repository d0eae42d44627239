// A second process for the feedback suites: an outbox writer to kill mid-write, and an
// application that takes its QA switches from its own arguments and environment.
#include <sys/resource.h>
#include <unistd.h>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <cstdio>

#include "feedback/FeedbackOutbox.h"
#include "feedback/FeedbackReporter.h"

namespace {
// The kernel signals a write past the file size limit; this never returns, so the writer stays
// stopped inside its write until it is killed.
void stayMidWrite(int) {
  for (;;) ::pause();
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() >= 2 && args[1] == "qa") {
    // Prints whether the banner is up 2.6 s after activation (the QA offer comes at 2 s).
    QWidget window;
    window.resize(600, 400);
    window.show();
    FeedbackReporter::activate();
    QElapsedTimer t;
    t.start();
    QTimer::singleShot(2600, &app, [&] {
      const bool offering = FeedbackReporter::shared().phase().offering;
      std::printf("%s\n", offering ? "offering" : "idle");
      app.quit();
    });
    return app.exec();
  }
  if (args.size() == 2 && args[1] == "window") {
    // Another program's window that takes the front until it is killed (or, should the test
    // that started it be gone, ten minutes later).
    QWidget window;
    window.setWindowTitle("another program");
    window.resize(300, 200);
    window.show();
    window.activateWindow();
    window.raise();
    QTimer::singleShot(600000, &app, &QCoreApplication::quit);
    return app.exec();
  }
  if (args.size() == 5 && args[1] == "outbox-write") {
    // outbox-write <folder> <whole reports> <megabytes of the last one>: the last one stops for
    // good after its first megabyte, mid-write, however fast or slow the machine is.
    for (int i = 0; i < args[3].toInt(); ++i)
      if (!FeedbackOutbox::saveIn(args[2], QByteArray("{\"n\":") + QByteArray::number(i) + "}",
                                  QDateTime::currentDateTimeUtc()))
        return 1;
    const QByteArray big = "{\"pad\":\"" + QByteArray(args[4].toInt() * 1024 * 1024, 'x') + "\"}";
    struct sigaction stay {};
    stay.sa_handler = stayMidWrite;
    ::sigaction(SIGXFSZ, &stay, nullptr);
    rlimit size{};
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = 1024 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &size);
    return FeedbackOutbox::saveIn(args[2], big, QDateTime::currentDateTimeUtc()) ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: feedback-helper outbox-write DIR N MB | qa [-FeedbackQAOffer] [-FeedbackQAMute] | window\n");
  return 2;
}

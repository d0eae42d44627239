// A second process for the feedback suites: an outbox writer to kill mid-write.
#include <QCoreApplication>
#include <QDateTime>
#include <cstdio>

#include "feedback/FeedbackOutbox.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 5 && args[1] == "outbox-write") {
    // outbox-write <folder> <whole reports> <megabytes of the last one>
    for (int i = 0; i < args[3].toInt(); ++i)
      if (!FeedbackOutbox::saveIn(args[2], QByteArray("{\"n\":") + QByteArray::number(i) + "}", QDateTime::currentDateTimeUtc()))
        return 1;
    const QByteArray big = "{\"pad\":\"" + QByteArray(args[4].toInt() * 1024 * 1024, 'x') + "\"}";
    return FeedbackOutbox::saveIn(args[2], big, QDateTime::currentDateTimeUtc()) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: feedback-helper outbox-write DIR N MB\n");
  return 2;
}

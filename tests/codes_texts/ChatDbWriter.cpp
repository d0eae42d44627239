// Stands in for Messages: another process that commits texts to chat.db. Each stdin line
// "guid<TAB>sender<TAB>text" becomes one committed row; after each commit it prints the guid,
// the monotonic clock in nanoseconds, so a reader in another process can time delivery, and the
// clock as the row's insert began, so it can tell a commit that was held up on the way.
#include <time.h>

#include <QCoreApplication>
#include <QFile>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

#include "ChatDb.h"

namespace {
long long monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: chatdb_writer <Messages folder>\n");
    return 2;
  }
  ChatDb db(QString::fromLocal8Bit(argv[1]));
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const QStringList f = QString::fromStdString(line).split('\t');
    if (f.size() != 3) continue;
    ChatDb::Row r;
    r.guid = f[0];
    r.sender = f[1];
    r.text = f[2];
    const long long began = monotonicNs();
    db.insert(r);
    std::printf("%s %lld %lld\n", f[0].toUtf8().constData(), monotonicNs(), began);
    std::fflush(stdout);
  }
  return 0;
}

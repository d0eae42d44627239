// tidewick-mailstandin: a local stand-in of the Quorvane account server and mail gateway, for
// trying Connect email without the real services. A sign-in mail with a fresh code lands in
// the first mailbox every --mail-every seconds. With --deliver, the authorization page hands
// the callback to that program (the running Tidewick's second launch) instead of a browser
// redirect.
#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QRandomGenerator>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MailStandIn.h"

int main(int argc, char** argv) {
  int port = 0;
  int mailEvery = 0;
  std::string info, deliver;
  std::vector<std::string> boxes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--info") info = next();
    else if (a == "--mailbox") boxes.push_back(next());
    else if (a == "--mail-every") mailEvery = std::atoi(next().c_str());
    else if (a == "--deliver") deliver = next();
    else {
      std::fprintf(stderr,
                   "usage: tidewick-mailstandin [--port N] [--info FILE] [--mailbox ADDRESS]... [--mail-every SECONDS] "
                   "[--deliver PROGRAM]\n");
      return 2;
    }
  }
  if (boxes.empty()) boxes.push_back("you@example.com");
  standinProgram::holdQuitSignals();

  mailstandin::MailStandIn service;
  service.setStructured(true);
  if (!deliver.empty()) {
    // The callback goes to the program as its one argument, in this process's environment
    // (scripts/run's profile), never through a shell.
    service.setDeliver([deliver](const std::string& url) {
      QProcess::startDetached(QString::fromStdString(deliver), {QString::fromStdString(url)});
    });
  }
  if (!service.start(port)) {
    std::fprintf(stderr, "tidewick-mailstandin: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("tidewick-mailstandin: listening on %s\n", service.origin().c_str());
  std::fflush(stdout);
  if (!info.empty()) standinProgram::writeInfo(info, "origin=" + service.origin() + "\n");
  std::atomic<bool> done{false};
  std::thread mailing;
  if (mailEvery > 0) {
    mailing = std::thread([&] {
      int n = 0;
      while (!done) {
        for (int s = 0; s < mailEvery * 10 && !done; ++s) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) break;
        const std::string code = std::to_string(100000 + QRandomGenerator::global()->bounded(900000));
        service.addMail(boxes.front(), {"standin" + std::to_string(++n), "Acme <no-reply@acme.example>",
                                        "Your Acme code is " + code, "Use it to sign in. It expires in 10 minutes.",
                                        "Your Acme code is " + code + ".", QDateTime::currentMSecsSinceEpoch()});
      }
    });
  }
  standinProgram::waitForQuit();
  done = true;
  if (mailing.joinable()) mailing.join();
  service.stop();
  return 0;
}

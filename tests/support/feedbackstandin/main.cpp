// tidewick-feedback-standin: a local stand-in of the Tarnby feedback service. Prints where it
// listens and the ingest key it takes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FeedbackStandIn.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string key, info;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--key") key = next();
    else if (a == "--info") info = next();
    else {
      std::fprintf(stderr, "usage: tidewick-feedback-standin [--port N] [--key HEX40] [--info FILE]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fbstandin::FeedbackStandIn service(key);
  service.setLogger([](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
  if (!service.start(port)) {
    std::fprintf(stderr, "tidewick-feedback-standin: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("tidewick-feedback-standin: listening on %s\nkey: %s\n", service.origin().c_str(), service.key().c_str());
  std::fflush(stdout);
  if (!info.empty()) {
    // Written aside and renamed, so a reader never sees half a file.
    const std::string partial = info + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << "origin=" << service.origin() << "\nkey=" << service.key() << "\n";
    }
    std::rename(partial.c_str(), info.c_str());
  }
  int sig = 0;
  sigwait(&set, &sig);
  service.stop();
  return 0;
}

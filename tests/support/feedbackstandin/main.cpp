// tidewick-feedback-standin: a local stand-in of the Tarnby feedback service. Prints where it
// listens and the ingest key it takes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FeedbackStandIn.h"

// Options are read first, and one that is not known ends the run with 2 before anything listens. A
// port that cannot be bound ends it with 1.
int main(int argc, char** argv) {
  int port = 0;
  std::string key, info;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i past it. At the end of the line it yields an empty
    // string, so a trailing --port gives atoi("") = 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--key") key = next();
    else if (a == "--info") info = next();
    else {
      std::fprintf(stderr, "usage: tidewick-feedback-standin [--port N] [--key HEX40] [--info FILE]\n");
      return 2;
    }
  }
  // Must come before start(): threads inherit the signal mask, and an unblocked thread could take
  // SIGINT and end the process before waitForQuit() sees it.
  standinProgram::holdQuitSignals();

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
  if (!info.empty()) standinProgram::writeInfo(info, "origin=" + service.origin() + "\nkey=" + service.key() + "\n");
  standinProgram::waitForQuit();
  service.stop();
  return 0;
}

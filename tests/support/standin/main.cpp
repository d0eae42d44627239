// tidewick-standin: the local stand-in of the Tidewick web service, for trying the app
// without the real service. Prints where it listens and the token it accepts.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "StandIn.h"

int main(int argc, char** argv) {
  int port = 0;
  int fireEvery = 0;
  std::string token, email = "demo@example.com", info;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i past the value it takes. An option that ends the line yields an empty string, which
    // atoi turns into 0.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--token") token = next();
    else if (a == "--email") email = next();
    else if (a == "--info") info = next();
    else if (a == "--fire-every") fireEvery = std::atoi(next().c_str());
    else {
      std::fprintf(stderr,
                   "usage: tidewick-standin [--port N] [--token T] [--email E] [--info FILE] [--fire-every SECONDS]\n");
      return 2;
    }
  }
  standinProgram::holdQuitSignals();

  standin::StandIn service(token, email);
  if (!service.start(port)) {
    std::fprintf(stderr, "tidewick-standin: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("tidewick-standin: listening on %s\napiBase: %s\ntoken: %s\n", service.origin().c_str(),
              service.apiBase().c_str(), service.token().c_str());
  // Stdout to a pipe is fully buffered, so without this a parent process would not see the lines
  // while the program waits.
  std::fflush(stdout);
  if (!info.empty())
    standinProgram::writeInfo(info, "port=" + std::to_string(service.port()) + "\napiBase=" + service.apiBase() +
                                        "\ntoken=" + service.token() + "\n");
  std::thread firing;
  std::atomic<bool> done{false};
  if (fireEvery > 0) {
    firing = std::thread([&] {
      int n = 0;
      while (!done) {
        // Sleeps in 100 ms slices, so a quit need not sit out the interval: --fire-every 3 makes
        // 30 slices.
        for (int s = 0; s < fireEvery * 10 && !done; ++s) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) service.fireEvent("a1", "Sample: price dropped again (" + std::to_string(++n) + ")");
      }
    });
  }
  standinProgram::waitForQuit();
  // The firing thread uses the service, so it is ended before the service stops.
  done = true;
  if (firing.joinable()) firing.join();
  service.stop();
  return 0;
}

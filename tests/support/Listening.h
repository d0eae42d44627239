#pragma once
#include <httplib.h>

#include <chrono>
#include <thread>

// Serves a bound httplib server on a thread of its own and returns once its loop runs: stop()
// does nothing before that, so a server stopped sooner would keep its thread in accept() for good.
inline std::thread serveAfterBind(httplib::Server& server) {
  std::thread serving([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return serving;
}

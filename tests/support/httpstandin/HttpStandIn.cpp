#include "HttpStandIn.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "../Listening.h"

HttpStandIn::HttpStandIn() = default;
HttpStandIn::~HttpStandIn() { stop(); }

std::string HttpStandIn::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool HttpStandIn::start(int port, const std::string& host) {
  if (server_) return true;
  server_ = std::make_unique<httplib::Server>();
  // A reply goes out as headers and body in two sends: held back for the client's delayed
  // acknowledgement, every request would take 40 ms longer than a real server answers.
  server_->set_tcp_nodelay(true);
  prepare(*server_);
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) {
    server_.reset();
    return false;
  }
  {
    std::lock_guard lock(waitMutex_);
    stopping_ = false;
  }
  thread_ = serveAfterBind(*server_);
  return true;
}

void HttpStandIn::stop() {
  if (!server_) return;
  // Goes before the join: a handler blocked in waitUntil() might otherwise never return, and the
  // join would hang with it.
  wake([this] { stopping_ = true; });
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

bool HttpStandIn::waitStopping(int ms) {
  std::unique_lock lock(waitMutex_);
  if (ms <= 0) return stopping_;
  return waitCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void HttpStandIn::waitUntil(const std::function<bool()>& ready) {
  std::unique_lock lock(waitMutex_);
  // The predicate runs with waitMutex_ held, so it must not call wake() or waitStopping(), which
  // lock it again.
  waitCv_.wait(lock, [&] { return stopping_ || ready(); });
}

void HttpStandIn::wake(const std::function<void()>& change) {
  {
    std::lock_guard lock(waitMutex_);
    change();
  }
  waitCv_.notify_all();
}

namespace standinProgram {
namespace {
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void holdQuitSignals() {
  const sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The signals must already be blocked by holdQuitSignals(). One that arrived in between is pending
// and ends the wait at once.
void waitForQuit() {
  const sigset_t set = quitSignals();
  int sig = 0;
  sigwait(&set, &sig);
}

void writeInfo(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  {
    // The inner block closes the stream, and so flushes it, before the rename makes the file
    // visible.
    std::ofstream out(partial, std::ios::trunc);
    out << text;
  }
  std::rename(partial.c_str(), path.c_str());
}
}  // namespace standinProgram

#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

// The life of a local HTTP stand-in: it binds a loopback port, serves on a thread of its own,
// and on stop() wakes every answer still waiting (a scripted delay, a held reply) before it
// joins that thread, so stopping never waits out a delay a test no longer wants.
class HttpStandIn {
 public:
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  // Listens on `host`; port 0 takes a free one. False when it cannot bind; true when running.
  bool start(int port = 0, const std::string& host = "127.0.0.1");
  // Does nothing when stopped. A subclass calls it in its own destructor: its routes use it.
  void stop();
  int port() const { return port_; }
  std::string origin() const;  // http://127.0.0.1:<port>

 protected:
  HttpStandIn();
  virtual ~HttpStandIn();

  // Adds the routes and settings to a new server, before it binds.
  virtual void prepare(httplib::Server& server) = 0;
  // Waits `ms`, cut short when the stand-in stops; true when it is stopping.
  bool waitStopping(int ms);
  // Waits until `ready` holds (read under the wait lock) or the stand-in stops.
  void waitUntil(const std::function<bool()>& ready);
  // Runs `change` under the wait lock, then wakes every waiter to look again.
  void wake(const std::function<void()>& change);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
  bool stopping_ = false;
};

// What the stand-in programs share.
namespace standinProgram {
// Holds SIGINT and SIGTERM back in this thread and the threads it starts, for waitForQuit().
void holdQuitSignals();
// Returns once SIGINT or SIGTERM arrives.
void waitForQuit();
// Writes the text aside and renames it to `path`, so a reader never sees half a file.
void writeInfo(const std::string& path, const std::string& text);
}  // namespace standinProgram

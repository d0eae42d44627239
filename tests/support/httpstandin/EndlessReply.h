#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "HttpStandIn.h"

// A hostile server: every request, whatever its method and path, is answered with `status` and
// a chunked body that never ends: `opening`, then `unit` over and over in chunks of about
// `chunkBytes`, written as fast as the peer takes them. It stops writing when the peer hangs up,
// when the server stops, or after `limit` bytes (which only keeps a client that reads without
// bound from taking the whole machine). A peer that reads nothing for `patienceSeconds` is noted
// as stalled and waited for on.
class EndlessReply : public HttpStandIn {
 public:
  struct Body {
    int status = 200;
    std::string opening;
    std::string unit;
    size_t chunkBytes = 1 << 20;
    int64_t limit = int64_t{1} << 30;
    std::string contentType = "application/json";
    int patienceSeconds = 60;
  };
  explicit EndlessReply(Body body);
  ~EndlessReply() override;

  int requests() const { return requests_; }
  int64_t sent() const { return sent_; }
  // Waits until the latest reply has sent `bytes` in all, stopped writing or stalled, or the
  // server stops.
  void waitSent(int64_t bytes);

  // Called on the server's thread once a reply's first bytes went out (set it before start()):
  // a test posts to the reader's thread from here to hold it, as an application busy for a
  // moment would, with waitSent(); Qt reads the socket on a thread of its own meanwhile.
  void onFirstBytes(std::function<void()> hook) { firstBytes_ = std::move(hook); }

 private:
  void prepare(httplib::Server& server) override;

  Body body_;
  std::string chunk_;
  std::atomic<int> requests_{0};
  std::atomic<int64_t> sent_{0};
  std::function<void()> firstBytes_;
  // Under the wait lock: the latest reply stopped writing; its peer read nothing for a while.
  bool ended_ = false;
  bool stalled_ = false;
};

/*
 * Answers each request with a chunked body produced piece by piece on the server's thread, and
 * keeps the progress of the latest reply for a waiting test. Every change to that progress goes
 * through wake(), so waitSent() looks again after each piece. The counters are shared by all
 * replies and start over with a new one, so they describe one reply at a time.
 */
#include "EndlessReply.h"

#include <httplib.h>

EndlessReply::EndlessReply(Body body) : body_(std::move(body)) {
  // An empty unit would leave the loop below running forever. Whole units are added, so 4-byte
  // units with chunkBytes 10 give a 12-byte chunk.
  const std::string unit = body_.unit.empty() ? std::string(" ") : body_.unit;
  while (chunk_.size() < body_.chunkBytes) chunk_ += unit;
}

EndlessReply::~EndlessReply() { stop(); }

void EndlessReply::prepare(httplib::Server& server) {
  auto answer = [this](const httplib::Request&, httplib::Response& res) {
    wake([this] {
      ++requests_;
      sent_ = 0;
      ended_ = false;
      stalled_ = false;
    });
    res.status = body_.status;
    res.set_chunked_content_provider(body_.contentType, [this](size_t offset, httplib::DataSink& sink) {
      const std::string& piece = offset == 0 && !body_.opening.empty() ? body_.opening : chunk_;
      // A peer that reads nothing for the patience is noted, and waited for on.
      while (!waitStopping(0) && !sink.is_writable()) wake([this] { stalled_ = true; });
      // The limit is checked before a write, so the last piece may run past it.
      if (waitStopping(0) || sent_ >= body_.limit || !sink.write(piece.data(), piece.size())) {
        wake([this] { ended_ = true; });
        // False drops the connection without the closing chunk, so the client sees a body cut off,
        // not a finished one.
        return false;
      }
      wake([this, &piece] { sent_ += static_cast<int64_t>(piece.size()); });
      if (offset == 0 && firstBytes_) firstBytes_();
      return true;
    });
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  server.Put(".*", answer);
  server.Patch(".*", answer);
  server.Delete(".*", answer);
  // The peer's reads are what pace the writes.
  server.set_write_timeout(body_.patienceSeconds, 0);
}

void EndlessReply::waitSent(int64_t bytes) {
  waitUntil([this, bytes] { return ended_ || stalled_ || sent_ >= bytes; });
}

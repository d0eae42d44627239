#pragma once
#include <QMetaObject>
#include <QObject>
#include <cstdio>
#include <memory>
#include <string>

#include "EndlessReply.h"
#include "PeakMemory.h"

// Once the server's reply has begun, holds the thread `context` lives on (the reader's), as an
// application busy for a moment would, until the server has sent `bytes`, stopped writing, or
// waited its patience for a reader that takes nothing. Meanwhile Qt reads the socket
// on a thread of its own, into as large a buffer as the reply allows. Before the server goes,
// the caller runs what was posted to that thread (a hold posted after the reply ended).
inline void holdReaderOnFirstBytes(EndlessReply& server, QObject* context, int64_t bytes) {
  server.onFirstBytes([&server, context, bytes] {
    QMetaObject::invokeMethod(
        context, [&server, bytes] { server.waitSent(bytes); }, Qt::QueuedConnection);
  });
}

// The server for a case run with the reader free (`busyContext` null) or busy: then it waits only a
// moment on a reader that takes nothing, and the thread `busyContext` lives on is held until the
// server has sent `holdBytes`.
inline std::unique_ptr<EndlessReply> endlessReply(EndlessReply::Body body, QObject* busyContext, int64_t holdBytes) {
  if (busyContext) body.patienceSeconds = 2;
  auto server = std::make_unique<EndlessReply>(std::move(body));
  if (busyContext) holdReaderOnFirstBytes(*server, busyContext, holdBytes);
  return server;
}

// The case's peak memory and what the server sent, in the test's output for the record.
inline void printPeak(const std::string& what, const PeakMemory& peak, const EndlessReply& server) {
  constexpr int64_t MiB = 1024 * 1024;
  std::printf("[ memory   ] %s: peak %lld MB over the start, server sent %lld MB\n", what.c_str(),
              static_cast<long long>(peak.growthBytes() / MiB), static_cast<long long>(server.sent() / MiB));
}

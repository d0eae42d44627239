#pragma once
#include <QMetaObject>
#include <QObject>

#include "EndlessReply.h"

// Once the server's reply has begun, holds the thread `context` lives on (the reader's), as an
// application busy for a moment would, until the server has sent `bytes`, stopped writing, or
// waited its patience for a reader that takes nothing. Meanwhile Qt reads the socket
// on a thread of its own, into as large a buffer as the reply allows. Before the server goes,
// the caller runs what was posted to that thread (a hold posted after the reply ended).
inline void holdReaderOnFirstBytes(EndlessReply& server, QObject* context, int64_t bytes) {
  server.onFirstBytes([&server, context, bytes] {
    QMetaObject::invokeMethod(context, [&server, bytes] { server.waitSent(bytes); }, Qt::QueuedConnection);
  });
}

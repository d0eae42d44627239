#pragma once
#include <QByteArray>
#include <QByteArrayList>
#include <QObject>
#include <QPointer>

class QNetworkReply;
class QNetworkRequest;

namespace platform {

// A reply's body gathered while it arrives, never more than a cap. Qt's network thread reads a
// socket as fast as a server writes into a buffer of its own unless the reply's read buffer is
// bounded, and a cap checked from the reply's signals is then outrun by gigabytes; so the buffer
// is bounded and every byte is counted as it is taken out of it. Past the cap (announced or
// arrived) the reply is aborted and over() holds: memory stays within the cap and one buffer.
class ReplyBody : public QObject {
 public:
  // The most a reply holds unread: a few socket reads, small next to any cap.
  static constexpr qint64 kReadBuffer = 64LL * 1024;

  // Asks for the body as it is. A compressed body is unpacked on Qt's network thread, where no
  // read buffer bounds it: a few KB of a hostile stream unpack to many MB in one step.
  static void askPlain(QNetworkRequest& request);

  // Bounds the reply's read buffer, for a reader that drains it and counts bytes itself.
  // Call it as soon as the request is sent, before the event loop runs.
  static void bound(QNetworkReply* reply);

  // Becomes a child of the reply (so it lives as long as the reply's signals can reach it).
  // Call it as soon as the request is sent, before the event loop runs.
  ReplyBody(QNetworkReply* reply, qint64 cap);

  bool over() const { return over_; }
  // The most bytes of the body held at once: read into the reader, and waiting unread in the
  // reply's buffer as the reader came to it. What the body cost in memory, whatever else the
  // process held meanwhile.
  qint64 heldAtMost() const { return heldAtMost_; }
  // What arrived, with whatever was still unread: call it once the reply has finished. Empty
  // when the body went over the cap.
  QByteArray take();

 private:
  void drain();

  QPointer<QNetworkReply> reply_;
  qint64 cap_;
  QByteArrayList slices_;
  qint64 size_ = 0;
  qint64 heldAtMost_ = 0;
  bool over_ = false;
};

}  // namespace platform

#include "platform/ReplyBody.h"

#include <QNetworkReply>
#include <algorithm>

namespace platform {

void ReplyBody::askPlain(QNetworkRequest& request) { request.setRawHeader("Accept-Encoding", "identity"); }

void ReplyBody::bound(QNetworkReply* reply) {
  reply->setReadBufferSize(kReadBuffer);
  // A request with a body starts on Qt's network thread only after an event of its own, and a
  // size set before that never reaches it: it is set again once the request is on its way.
  const auto again = [reply] { reply->setReadBufferSize(kReadBuffer); };
  QObject::connect(reply, &QNetworkReply::socketStartedConnecting, reply, again);
  QObject::connect(reply, &QNetworkReply::requestSent, reply, again);
}

ReplyBody::ReplyBody(QNetworkReply* reply, qint64 cap) : QObject(reply), reply_(reply), cap_(std::max<qint64>(cap, 0)) {
  bound(reply);
  connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
    bool known = false;
    const qint64 length = reply_ ? reply_->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known) : 0;
    if (!over_ && known && length > cap_) {
      over_ = true;
      reply_->abort();
    }
  });
  connect(reply, &QNetworkReply::readyRead, this, &ReplyBody::drain);
}

void ReplyBody::drain() {
  // A reply aborted (here, by a deadline or by Qt's idle limit) is closed and holds nothing.
  while (!over_ && reply_ && reply_->isOpen() && reply_->bytesAvailable() > 0) {
    heldAtMost_ = std::max(heldAtMost_, size_ + reply_->bytesAvailable());
    QByteArray slice = reply_->read(std::min(reply_->bytesAvailable(), cap_ + 1 - size_));
    if (slice.isEmpty()) return;
    size_ += slice.size();
    // Kept in slices and joined once: a growing array would hold its old and new copies at once.
    slices_ << std::move(slice);
    if (size_ > cap_) {
      over_ = true;
      slices_.clear();
      reply_->abort();
      return;
    }
  }
}

QByteArray ReplyBody::take() {
  drain();
  if (over_) return {};
  // The slices and their join, for a moment both.
  heldAtMost_ = std::max(heldAtMost_, 2 * size_);
  QByteArray body = slices_.join();
  slices_.clear();
  return body;
}

}  // namespace platform

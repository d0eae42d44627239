#pragma once
#include <QObject>
#include <exception>
#include <memory>

// A cancellation token shared between the one who may stop some work and the work itself.
// Cancelling is one-way and takes effect at once: requests abort, sleeps end.
class MailCancel : public QObject {
  Q_OBJECT
 public:
  bool isCancelled() const { return cancelled_; }
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    emit cancelled();
  }

 signals:
  void cancelled();

 private:
  bool cancelled_ = false;
};

using MailCancelToken = std::shared_ptr<MailCancel>;

inline MailCancelToken makeCancel() { return std::make_shared<MailCancel>(); }

// Thrown by a call whose token was cancelled; never shown to anyone.
struct MailCancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

#pragma once
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include <QCoroTask>

#include "core/API.h"

// Resumes a suspended coroutine at most once, whichever answer comes first and from whatever
// thread; the coroutine continues on the thread that made the guard. An answer given before
// the coroutine suspends is kept and returned at once.
template <typename T>
class ResumeOnce : public std::enable_shared_from_this<ResumeOnce<T>> {
 public:
  ResumeOnce() : home_(std::make_unique<QObject>()) {}

  // The value, or an exception to throw in the waiting coroutine. True only the first time.
  bool resume(std::variant<T, std::exception_ptr> result) {
    std::coroutine_handle<> waiting;
    {
      QMutexLocker lock(&mutex_);
      if (answered_) return false;
      answered_ = true;
      result_ = std::move(result);
      waiting = std::exchange(handle_, {});
    }
    if (waiting) {
      auto self = this->shared_from_this();
      QMetaObject::invokeMethod(
          home_.get(), [self, waiting] { waiting.resume(); }, Qt::QueuedConnection);
    }
    return true;
  }
  bool resumeValue(T value) {
    return resume(std::variant<T, std::exception_ptr>(std::in_place_index<0>, std::move(value)));
  }
  bool resumeError(std::exception_ptr e) {
    return resume(std::variant<T, std::exception_ptr>(std::in_place_index<1>, e));
  }
  bool answered() const {
    QMutexLocker lock(&mutex_);
    return answered_;
  }

  // co_await once->wait(): suspends until the first answer, then gives it or throws it.
  struct Awaiter {
    std::shared_ptr<ResumeOnce> once;
    bool await_ready() const { return once->answered(); }
    bool await_suspend(std::coroutine_handle<> h) {
      QMutexLocker lock(&once->mutex_);
      if (once->answered_) return false;
      once->handle_ = h;
      return true;
    }
    T await_resume() {
      QMutexLocker lock(&once->mutex_);
      if (once->result_->index() == 1) std::rethrow_exception(std::get<1>(*once->result_));
      return std::get<0>(std::move(*once->result_));
    }
  };
  Awaiter wait() { return Awaiter{this->shared_from_this()}; }

 private:
  mutable QMutex mutex_;
  bool answered_ = false;
  std::optional<std::variant<T, std::exception_ptr>> result_;
  std::coroutine_handle<> handle_;
  std::unique_ptr<QObject> home_;
};

// The one-slot waiter through which the tidewick://auth callback reaches the waiting browser
// sign-in. Lives on the main thread.
class BrowserSignInGate : public QObject {
  Q_OBJECT
 public:
  // A success carries a code, or none for a cancel; a failure carries the error.
  struct Result {
    std::optional<QString> code;
    std::optional<APIError> error;
  };
  using Callback = std::function<void(const Result&)>;

  explicit BrowserSignInGate(QObject* parent = nullptr) : QObject(parent) {}

  // True when the address is a sign-in callback (taken whether or not it was used).
  bool accept(const QUrl& url);
  // Arms the gate; an older wait still pending is answered first with no code.
  void begin(double timeoutSeconds, Callback onResult);
  // Disarms without answering.
  void end();
  bool pending() const { return bool(onResult_); }

 private:
  void finish(const Result& r);
  Callback onResult_;
  std::unique_ptr<QTimer> timer_;
  quint64 token_ = 0;
};

// The browser sign-in: shows the service's start page and returns the code that comes back.
class QuorvaneSignIn : public QObject {
  Q_OBJECT
 public:
  struct PKCE {
    QString verifier;   // 64 characters
    QString challenge;  // 43 characters, S256
  };

  explicit QuorvaneSignIn(QObject* parent = nullptr);

  // The process-wide gate; the application hands it every URL the desktop opens.
  static BrowserSignInGate& gate();
  // A fresh verifier and challenge from the system's secure random source; nothing when that
  // source fails (there is no weaker fallback).
  static std::optional<PKCE> makePKCE();
  static QString b64url(const QByteArray& bytes);
  // On Linux the "Info dictionary" is the installed desktop entry's [Desktop Entry] group:
  // true when its MimeType lists x-scheme-handler/tidewick (any case).
  static bool declaresScheme(const std::optional<QMap<QString, QString>>& entry);
  // The [Desktop Entry] group of the tidewick desktop entry the desktop (GIO) opens tidewick://
  // links with, if it opens them with one.
  static std::optional<QMap<QString, QString>> installedDesktopEntry();
  static std::optional<QUrl> startURL(const QUrl& apiBase, const QString& challenge, const QString& client,
                                      const QString& name);

  // Opens the start page in the default browser and waits for the callback through the gate:
  // the code, nothing when cancelled or displaced by a newer sign-in; throws APIError. When the
  // desktop routes the scheme to no installed entry that declares it, this copy first registers itself as its
  // handler, and a refusal ends the run at once.
  QCoro::Task<std::optional<QString>> run(QUrl start);
  // Ends a waiting run as a cancel and disarms the gate.
  void cancel();
  // Replaces how the page is opened: false when it could not be; a browser that fails after it
  // was asked calls the second argument.
  using Opener = std::function<bool(const QUrl&, const std::function<void()>&)>;
  void setOpener(Opener opener) { opener_ = std::move(opener); }
  // An opener that cannot fail later (tests).
  void setOpener(std::function<bool(const QUrl&)> opener) {
    opener_ = [opener = std::move(opener)](const QUrl& u, const std::function<void()>&) { return opener(u); };
  }

 private:
  Opener opener_;
  std::shared_ptr<ResumeOnce<std::optional<QString>>> waiting_;
};

/*
 * Signs the user in through the browser. makePKCE() and startURL() prepare the page address. run()
 * makes sure the desktop routes the callback scheme here, arms the shared gate, opens the page and
 * suspends. The callback URL comes back through the gate's accept(), which passes the code to the
 * waiting run; a timeout, a cancel, a newer run or a browser failure ends the wait instead. The
 * gate must be armed before the page opens, because accept() drops a code nobody waits for.
 */
#include "core/QuorvaneSignIn.h"

#include <sys/random.h>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QUrlQuery>

#include <openssl/rand.h>

#include "platform/DesktopEntry.h"
#include "platform/WebAuth.h"
#include "platform/Workspace.h"

// ---- gate

bool BrowserSignInGate::accept(const QUrl& url) {
  if (url.scheme().toLower() != u"tidewick" || url.host().toLower() != u"auth") return false;
  // True means the URL was a sign-in callback, not that a run took its code.
  if (!onResult_) return true;
  const QUrlQuery query(url);
  for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
    if (name != u"code") continue;
    // A callback with a missing or empty code leaves the wait running until a later callback or
    // the timeout.
    if (!value.isEmpty()) finish(Result{value, std::nullopt});
    break;
  }
  return true;
}

void BrowserSignInGate::begin(double timeoutSeconds, Callback onResult) {
  // A wait still open ends with neither code nor error, which its run returns as no code.
  if (onResult_) finish(Result{});
  const quint64 generation = ++token_;
  onResult_ = std::move(onResult);
  timer_ = std::make_unique<QTimer>();
  timer_->setSingleShot(true);
  QObject::connect(timer_.get(), &QTimer::timeout, this, [this, generation] {
    // begin(), end() and finish() all advance token_. If a wait is stamped 5 and finish() moves
    // the count to 6, a late timeout stamped 5 does nothing.
    if (token_ != generation) return;
    finish(Result{std::nullopt, APIError::transport(QStringLiteral(
                                    "That sign-in took too long. Press Continue with Quorvane again."))});
  });
  // The upper bound keeps the milliseconds within an int; 600 seconds becomes 600000.
  timer_->start(int(std::clamp(timeoutSeconds * 1000.0, 0.0, 2.0e9)));
}

void BrowserSignInGate::end() {
  // The callback is dropped without being called, so the caller has to resume whoever waits on it,
  // as cancel() does.
  onResult_ = nullptr;
  timer_.reset();
  ++token_;
}

void BrowserSignInGate::finish(const Result& r) {
  if (!onResult_) return;
  Callback cb = std::move(onResult_);
  // A moved-from std::function has no specified state, so it is emptied explicitly. All state is
  // cleared before the callback runs, which lets the callback begin a new wait.
  onResult_ = nullptr;
  timer_.reset();
  ++token_;
  cb(r);
}

// ---- runner

QuorvaneSignIn::QuorvaneSignIn(QObject* parent)
    : QObject(parent), opener_([](const QUrl& u, const std::function<void()>& failed) {
        return platform::Workspace::open(u, {}, failed);
      }) {}

BrowserSignInGate& QuorvaneSignIn::gate() {
  // One gate serves the whole process, so a second runner's begin() finishes the first runner's
  // wait.
  static BrowserSignInGate* g = new BrowserSignInGate();
  return *g;
}

QString QuorvaneSignIn::b64url(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QuorvaneSignIn::PKCE> QuorvaneSignIn::makePKCE() {
  unsigned char bytes[48];
  size_t filled = 0;
  // getrandom() may fill only part of the buffer or be interrupted by a signal, so the loop
  // carries on from where it stopped.
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += size_t(n);
  }
  // Only a failed getrandom() leaves the buffer short; OpenSSL then refills all of it. If that
  // fails too there is no verifier at all.
  if (filled < sizeof bytes && RAND_bytes(bytes, int(sizeof bytes)) != 1) return std::nullopt;
  PKCE p;
  p.verifier = b64url(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The hash covers the verifier's text, not the raw bytes: 48 bytes become 64 characters, and the
  // 32-byte hash becomes 43.
  p.challenge = b64url(QCryptographicHash::hash(p.verifier.toUtf8(), QCryptographicHash::Sha256));
  return p;
}

bool QuorvaneSignIn::declaresScheme(const std::optional<QMap<QString, QString>>& entry) {
  if (!entry || entry->isEmpty()) return false;
  const auto it = entry->constFind(QStringLiteral("MimeType"));
  if (it == entry->constEnd()) return false;
  for (const QString& type : it->split(u';', Qt::SkipEmptyParts))
    if (type.trimmed().toLower() == u"x-scheme-handler/tidewick") return true;
  return false;
}

std::optional<QMap<QString, QString>> QuorvaneSignIn::installedDesktopEntry() {
  // The desktop's own answer, not the entries in the folders: an installed entry reaches no
  // browser until the folder's cache lists it.
  const auto path = platform::DesktopEntry::defaultHandler(QString::fromLatin1(platform::WebAuth::kSchemeType));
  if (!path) return std::nullopt;
  const QString id = QFileInfo(*path).fileName();
  // When another program handles the scheme the answer is nothing, which makes run() register this
  // program.
  if (id != u"com.quorvane.tidewick.desktop" && id != u"tidewick.desktop") return std::nullopt;
  return platform::DesktopEntry::readEntryGroup(*path);
}

std::optional<QUrl> QuorvaneSignIn::startURL(const QUrl& apiBase, const QString& challenge, const QString& client,
                                             const QString& name) {
  if (!apiBase.isValid() || apiBase.host().isEmpty()) return std::nullopt;
  // At most 80 user-visible characters, never cutting one in half.
  QString shortName = name;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  int count = 0;
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
    // `at` is the end of the 80th cluster, so a name of 80 or fewer stays whole and a longer one
    // is cut there.
    if (++count == 80) {
      shortName = name.left(at);
      break;
    }
  }
  auto enc = [](const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
  QUrl u;
  u.setScheme(apiBase.scheme());
  u.setHost(apiBase.host());
  u.setPort(apiBase.port());
  u.setPath(QStringLiteral("/auth/quorvane/start"));
  // Each value is encoded on its own, so a name such as "A&B" travels as A%26B and cannot start
  // another parameter.
  u.setQuery(QStringLiteral("client=") + enc(client) + QStringLiteral("&challenge=") + enc(challenge) +
                 QStringLiteral("&name=") + enc(shortName),
             QUrl::StrictMode);
  if (!u.isValid()) return std::nullopt;
  return u;
}

QCoro::Task<std::optional<QString>> QuorvaneSignIn::run(QUrl start) {
  auto once = std::make_shared<ResumeOnce<std::optional<QString>>>();
  // An earlier run on this object returns no code before the new one takes its place.
  if (waiting_) waiting_->resumeValue(std::nullopt);
  waiting_ = once;
  // Unless the desktop routes tidewick:// to an installed entry of ours the callback would never
  // come back; an entry this copy's kind registered earlier may name another copy, so it is
  // written anew.
  const auto entry = installedDesktopEntry();
  if (!declaresScheme(entry) || platform::WebAuth::isOwnRegistration(*entry)) {
    QString problem;
    if (!platform::WebAuth::registerCallbackHandler(platform::DesktopEntry::runningProgram(), &problem)) {
      waiting_.reset();
      // A file in the way stays in the way: pressing again alone would fail the same.
      throw APIError::transport(
          problem.isEmpty()
              ? QStringLiteral("The sign-in sheet could not open. Press Continue with Quorvane again.")
              : QStringLiteral("The sign-in sheet could not open: %1. Move it out of the way, then press Continue "
                               "with Quorvane again.")
                    .arg(problem));
    }
  }
  gate().begin(600, [once](const BrowserSignInGate::Result& r) {
    // The error is looked at first; a result with neither error nor code resumes the run with no
    // code.
    if (r.error) once->resumeError(std::make_exception_ptr(*r.error));
    else once->resumeValue(r.code);
  });
  const auto noBrowser = [once] {
    gate().end();
    once->resumeError(std::make_exception_ptr(
        APIError::transport(QStringLiteral("Your browser could not open. Press Continue with Quorvane again."))));
  };
  // A browser that fails later ends this run's wait, unless a newer run took its place.
  QPointer<QuorvaneSignIn> self(this);
  const auto failedLater = [self, once, noBrowser] {
    // `once` identifies the run, so a late failure of an older page cannot end the wait of a newer
    // one.
    if (self && self->waiting_ == once) noBrowser();
  };
  if (!opener_(start, failedLater)) noBrowser();
  auto code = co_await once->wait();
  co_return code;
}

void QuorvaneSignIn::cancel() {
  // Ending the gate calls nobody back, so the suspended run is resumed separately below; otherwise
  // it would never return.
  gate().end();
  if (waiting_) waiting_->resumeValue(std::nullopt);
  waiting_.reset();
}

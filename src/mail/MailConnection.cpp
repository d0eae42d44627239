/*
 * Joins the one-off email sign-in to the long-running code watcher. A sign-in runs on its own
 * client and returns a result whose hand step passes the tokens to the watcher, which is built on
 * first use. A shared liveness marker lets a suspended sign-in or a late hand step notice that the
 * connection is gone.
 */
#include "mail/MailConnection.h"

#include "core/API.h"
#include "mail/MailClient.h"
#include "mail/MailError.h"
#include "platform/Profile.h"

MailConnection::MailConnection(WatcherMaker makeWatcher, std::unique_ptr<MailSignIn> signIn, ClientMaker makeClient)
    : makeWatcher_(std::move(makeWatcher)), signIn_(std::move(signIn)), makeClient_(std::move(makeClient)) {}

MailConnection::~MailConnection() {
  // Goes first, so whatever the teardown below resumes already finds the marker expired.
  alive_.reset();
  // The watcher offers into the bridge and the sign-in may still wait: both end here.
  watcher_.reset();
  signIn_.reset();
}

std::unique_ptr<MailConnection> MailConnection::forBridge(codes::CodeBridge& bridge) {
  // Kept by address in the maker, so the bridge must outlive this connection.
  codes::CodeBridge* b = &bridge;
  return std::make_unique<MailConnection>(
      [b] { return MailCodeWatcher::forBridge(*b); },
      std::make_unique<MailSignIn>(MailStore::keychain(), Profile::defaults()),
      [] { return std::make_shared<MailClient>(MailLink::Endpoints::configured()); });
}

MailCodeWatcher& MailConnection::watcher() {
  if (!watcher_) {
    watcher_ = makeWatcher_();
    // A state callback set before the watcher existed takes effect here, ahead of its first
    // report.
    watcher_->onState = onState_;
  }
  return *watcher_;
}

void MailConnection::setOnState(std::function<void(const MailState&)> onState) {
  onState_ = std::move(onState);
  if (watcher_) watcher_->onState = onState_;
}

QString MailConnection::refusedText() {
  return QStringLiteral("Quorvane did not accept that sign-in. Press Connect email again.");
}

QCoro::Task<MailConnector::SignIn> MailConnection::signIn() {
  const std::weak_ptr<int> alive = alive_;
  MailSignIn* flow = signIn_.get();
  const std::shared_ptr<MailClient> client = makeClient_();
  SignIn out;
  try {
    const std::optional<MailLink::Tokens> tokens = co_await flow->connect(client);
    if (tokens && !alive.expired()) {
      out.kind = SignIn::Kind::signedIn;
      // Nothing reaches the watcher until the caller runs this; the marker is checked again
      // because the connection may end in between.
      out.hand = [this, alive, t = *tokens] {
        if (!alive.expired()) watcher().signedIn(t);
      };
    }
  } catch (const MailCancelled&) {
  } catch (const MailError& e) {
    if (e.kind() == MailError::Kind::invalidClient) {
      out.kind = SignIn::Kind::registrationReset;
    } else {
      out.kind = SignIn::Kind::failed;
      out.text = refusedText();
    }
  } catch (const APIError& e) {
    out.kind = SignIn::Kind::failed;
    out.text = e.description();
  } catch (...) {
    out.kind = SignIn::Kind::failed;
    out.text = refusedText();
  }
  co_return out;
}

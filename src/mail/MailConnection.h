#pragma once
#include <functional>
#include <memory>

#include "core/MailConnector.h"
#include "mail/MailCodeWatcher.h"
#include "mail/MailSignIn.h"

class MailClient;
namespace codes {
class CodeBridge;
}

// The model's e-mail code connector: one mail sign-in for the life of the process, the mail
// watcher made on first use, and a fresh client for every sign-in attempt.
class MailConnection : public MailConnector {
 public:
  using WatcherMaker = std::function<std::unique_ptr<MailCodeWatcher>()>;
  using ClientMaker = std::function<std::shared_ptr<MailClient>()>;

  MailConnection(WatcherMaker makeWatcher, std::unique_ptr<MailSignIn> signIn, ClientMaker makeClient);
  ~MailConnection() override;

  // The application's: the watcher on the bridge, the keyring, the application's store and the
  // configured servers.
  static std::unique_ptr<MailConnection> forBridge(codes::CodeBridge& bridge);

  MailCodeWatcher& watcher();
  bool hasWatcher() const { return bool(watcher_); }
  MailSignIn& mailSignIn() { return *signIn_; }

  void setOnState(std::function<void(const MailState&)> onState) override;
  bool fast() override { return watcher().fast(); }
  void setFast(bool on) override { watcher().setFast(on); }
  void setEnabled(bool on) override { watcher().setEnabled(on); }
  void restart(bool checkNow) override { watcher().restart(checkNow); }
  void signOut() override { watcher().signOut(); }
  QCoro::Task<SignIn> signIn() override;
  void cancelSheet() override { signIn_->cancelSheet(); }

  // The sentence for a sign-in that failed in another way than the server's own words.
  static QString refusedText();

 private:
  WatcherMaker makeWatcher_;
  std::unique_ptr<MailSignIn> signIn_;
  ClientMaker makeClient_;
  std::unique_ptr<MailCodeWatcher> watcher_;
  std::function<void(const MailState&)> onState_;
  // Gone with this object: a sign-in that ends later touches nothing of it.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

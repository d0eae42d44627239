#pragma once
#include <QCoroTask>
#include <functional>

#include "mail/MailLink.h"

// Where the watcher and the sign-in keep the connector's tokens: three replaceable operations,
// so that the self-test and the suites can give them a store of their own. The main thread asks
// through the awaitable forms, which run the keyring's operations on the keyring's own thread,
// one after another in the order asked; a store of a test's own answers where it is asked.
struct MailStore {
  std::function<MailLink::Stored()> load;
  std::function<bool(const MailLink::Tokens&)> save;
  // True when nothing is left stored.
  std::function<bool()> forget;
  bool onKeyringThread = false;

  QCoro::Task<MailLink::Stored> loaded() const;
  QCoro::Task<bool> saved(MailLink::Tokens tokens) const;
  QCoro::Task<bool> forgotten() const;

  // The keyring item.
  static MailStore keychain();
};

#pragma once
#include <functional>

#include "mail/MailLink.h"

// Where the watcher keeps the connector's tokens: three replaceable operations, so that the
// self-test and the suites can give it a store of their own.
struct MailStore {
  std::function<MailLink::Stored()> load;
  std::function<bool(const MailLink::Tokens&)> save;
  // True when nothing is left stored.
  std::function<bool()> forget;

  // The keyring item.
  static MailStore keychain();
};

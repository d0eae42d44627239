#pragma once
#include <vector>

// The one-time push of the open-at-login item: whether a launch asks to register it. Only an
// installed copy that the login-item gate lets ask, never a demo model, once per install, and
// only when the item was never registered (not registered, or not found) so that a user's own
// choice is never overruled.
namespace LoginItemPush {
// The system's states of the application's login item.
enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

struct Facts {
  bool mayAsk = false;            // the gate lets this (installed) copy ask
  bool serviceAvailable = false;  // the gate gave the item (not its self-test trap)
  bool demo = false;
  bool pushedBefore = false;  // Settings::loginItemPushedAt is stored
  Status status = Status::notRegistered;
};

bool shouldRegister(const Facts& facts);
}  // namespace LoginItemPush

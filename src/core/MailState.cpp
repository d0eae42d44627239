/*
 * Turns a state into text: label() gives the bare word, and describe() adds the payload or falls
 * back to label().
 */
#include "core/MailState.h"

QString MailState::label(const MailState& state) {
  switch (state.kind) {
    case Kind::awaitingApproval: return QStringLiteral("awaiting approval");
    case Kind::ready: return QStringLiteral("ready");
    case Kind::failed: return QStringLiteral("failed");
    case Kind::notConnected: return QStringLiteral("not connected");
    case Kind::connecting: return QStringLiteral("connecting");
  }
  // Reached only by a value outside the enum. Without a default case above, a compiler can warn
  // when a new kind lacks its word.
  return QStringLiteral("not connected");
}

QString MailState::describe() const {
  switch (kind) {
    case Kind::awaitingApproval: return QStringLiteral("awaiting approval (%1)").arg(clientID);
    case Kind::ready:
      return lastCheck ? QStringLiteral("ready (%1)").arg(lastCheck->toUTC().toString(Qt::ISODate))
                       : QStringLiteral("ready");
    case Kind::failed: return QStringLiteral("failed (%1)").arg(text);
    default: return label(*this);
  }
}

#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

// The state of the e-mail code connector as settings show it. The watcher reports every case
// but `connecting`, which the model shows while a connect of its own runs.
struct MailState {
  enum class Kind { awaitingApproval, ready, failed, notConnected, connecting };

  Kind kind = Kind::notConnected;
  QString clientID;                    // awaitingApproval
  std::optional<QDateTime> lastCheck;  // ready: the end of the last check that read a mailbox
  QString text;                        // failed: a finished sentence for the screen

  static MailState awaitingApproval(const QString& clientID) { return {Kind::awaitingApproval, clientID, {}, {}}; }
  static MailState ready(const std::optional<QDateTime>& lastCheck) { return {Kind::ready, {}, lastCheck, {}}; }
  static MailState failed(const QString& text) { return {Kind::failed, {}, {}, text}; }
  static MailState notConnected() { return {}; }
  static MailState connecting() { return {Kind::connecting, {}, {}, {}}; }

  // The fixed word saved for a state, never its client id or server text.
  static QString label(const MailState& state);
  // For logs and check names: the label with the payload.
  QString describe() const;

  bool operator==(const MailState&) const = default;
};

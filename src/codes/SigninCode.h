#pragma once
#include <QDateTime>
#include <QString>
#include <optional>

namespace codes {

// One sign-in code found in a text or an e-mail. It lives ten minutes from `receivedAt`.
struct SigninCode {
  // 16 lower-case hex digits for a text, "email:" and 16 hex digits for an e-mail.
  QString id;
  // The code as it must be typed.
  QString code;
  // The sending service's name; empty when none was found.
  QString from;
  // When the message was received (the message's own date, not when it was read).
  QDateTime receivedAt;
  // Absent for codes from texts; "email" for codes from e-mail.
  std::optional<QString> source;

  static constexpr qint64 lifeSeconds = 600;

  QDateTime expiresAt() const { return receivedAt.addSecs(lifeSeconds); }
  friend bool operator==(const SigninCode&, const SigninCode&) = default;
};

}  // namespace codes

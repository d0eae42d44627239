#pragma once
#include <exception>

// The connector's own failures. They carry no text: each caller chooses the words it shows.
// Transport failures and a missing refresh token are APIError::transport and
// APIError::signedOut.
class MailError : public std::exception {
 public:
  enum class Kind {
    invalidGrant,         // the account server refused the code or the refresh token
    invalidClient,        // the account server no longer accepts the registered client
    gatewayUnauthorized,  // the gateway answered 401
  };
  explicit MailError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  bool operator==(const MailError& o) const { return kind_ == o.kind_; }

 private:
  Kind kind_;
};

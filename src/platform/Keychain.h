#pragma once
#include <QByteArray>
#include <QString>

namespace platform {

// Generic secrets in the user's keyring (the Secret Service), one item per service and
// account. A locked or unreachable keyring is reported as such, never as "no item", and no
// secret is ever kept anywhere else.
namespace Keychain {
enum class Status {
  Ok,
  NotFound,
  Locked,       // the keyring holding the item (or the default keyring) is locked
  Unavailable,  // no Secret Service, no default keyring, or it refused the call
};

struct ReadResult {
  Status status = Status::NotFound;
  QByteArray data;
};

ReadResult read(const QString& service, const QString& account);
// Stores the data in the default keyring, replacing the item of the same service and account
// in one step.
Status save(const QString& service, const QString& account, const QString& label, const QByteArray& data);
// Deletes every item of the service and account; Ok when something was deleted.
Status remove(const QString& service, const QString& account);
QString describe(Status s);
}  // namespace Keychain

}  // namespace platform

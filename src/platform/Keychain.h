#pragma once
#include <QByteArray>
#include <QString>

namespace platform {

// Generic secrets in the user's keyring (the Secret Service), one item per service and
// account. A locked or unreachable keyring is reported as such, never as "no item", and no
// secret is ever kept anywhere else. A session with no Secret Service at all is told apart
// from one whose service failed: nothing can be stored there, so nothing is.
namespace Keychain {
enum class Status {
  Ok,
  NotFound,
  Locked,       // the keyring holding the item (or the default keyring) is locked
  Unavailable,  // no session bus, no default keyring, or the service refused the call
  NoService,    // the session bus answered that nothing provides the Secret Service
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

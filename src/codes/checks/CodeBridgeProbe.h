#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

#include "platform/CheckRow.h"

// End-to-end check of the code socket from inside the application: an enforcing bridge must
// refuse this process, a permissive control bridge must serve it.
namespace BridgeProbe {

struct Exchange {
  bool connected = false;
  QByteArray bytes;
  bool closed = false;
};

selftest::Rows run();
// A minimal client: connects, sends `send` once, reads for 1.5 s or until the server closes.
Exchange exchange(const QString& path, const std::optional<QString>& send);

}  // namespace BridgeProbe

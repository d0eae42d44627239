#pragma once
#include <QJsonObject>
#include <QList>

#include "platform/CheckRow.h"

// Offline checks of the service readers, the clock text and the sign-in pieces, shared by the
// self-test and the test suites.
namespace ServiceChecks {
// `fivePackages`: the demo data's five package objects.
selftest::Rows serviceData(const QList<QJsonObject>& fivePackages);
// Runs the main event loop for a moment (the gate's time-out); call on the main thread.
selftest::Rows signIn();
}  // namespace ServiceChecks

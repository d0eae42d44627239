#pragma once
#include <QString>
#include <functional>

namespace SelfTest {
// The whole "--selftest" mode: runs every group in order on the main thread, prints one line
// per check and the summary, returns 0 when nothing failed, else 1.
int run(bool forceFail);
// The check line as printed: two spaces, "ok  " or "FAIL", two spaces, the name.
QString line(bool ok, const QString& name);
}  // namespace SelfTest

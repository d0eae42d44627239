#pragma once
#include <QString>
#include <vector>

// One self-test check: whether the rule held, and the sentence that states it. Checks are
// plain functions returning rows so that the self-test mode and the GoogleTest suites run
// the same code. The type stands on the ground floor so that every subsystem can state its
// checks without reaching up to the runner.
namespace selftest {
struct Row {
  bool ok;
  QString name;
};
using Rows = std::vector<Row>;
}  // namespace selftest

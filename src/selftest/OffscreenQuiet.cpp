/*
 * Installs a Qt message handler that swallows one exact line and passes the rest to the handler it
 * replaced, which the destructor puts back.
 */
#include "selftest/OffscreenQuiet.h"

#include <QString>
#include <cstdio>

namespace {
// The handler is a plain function and cannot reach the object's own copy.
QtMessageHandler gPrevious = nullptr;

void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  if (gPrevious) gPrevious(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}
}  // namespace

OffscreenQuiet::OffscreenQuiet() : previous_(qInstallMessageHandler(quietHandler)) { gPrevious = previous_; }

OffscreenQuiet::~OffscreenQuiet() {
  qInstallMessageHandler(previous_);
  gPrevious = nullptr;
}

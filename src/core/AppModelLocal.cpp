// The model's side of the local services (login item, code bridge, package sources, e-mail
// connector, delivery texts). Their subsystems arrive later; until then each entry point
// keeps its place in the start-up order and does only what can be done without them.
#include "core/AppModel.h"

void AppModel::pushLoginItemOnce() {}

void AppModel::startCodes() {}

void AppModel::applyCodesSwitch() {}

void AppModel::probeMessagesAccess() {}

void AppModel::storeFirstMessagesCursor() {}

QCoro::Task<> AppModel::loadSources() { co_return; }

QCoro::Task<> AppModel::scanMessages() {
  if (!messagesOn_ || !signedIn_ || demo_ || scanningMessages_) co_return;
  scanningMessages_ = true;
  scanningMessages_ = false;
}

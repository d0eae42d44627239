/*
 * Registers the quit steps and signal handling; the steps themselves run later, from QuitPath's
 * list.
 */
#include "core/Quit.h"

#include <QPointer>

#include "core/AppModel.h"
#include "core/Life.h"
#include "platform/Log.h"
#include "platform/QuitPath.h"

namespace Quit {

void install(AppModel& model) {
  using platform::QuitPath::Step;
  // Becomes null if the model is destroyed first, and the bridge step then does nothing.
  QPointer<AppModel> m(&model);
  platform::QuitPath::join(Step::Quitting, [] { Life::log(QStringLiteral("quitting")); });
  platform::QuitPath::join(Step::StopCodeBridge, [m] {
    if (m) m->codes().stopCodes();
  });
  if (!platform::QuitPath::installSignals())
    platform::Log::error("life", QStringLiteral("quit: termination signals keep their default action"));
}

}  // namespace Quit

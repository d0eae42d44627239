#include "core/Quit.h"

#include <QPointer>

#include "core/AppModel.h"
#include "core/Life.h"
#include "platform/Log.h"
#include "platform/QuitPath.h"

namespace Quit {

void install(AppModel& model) {
  QPointer<AppModel> m(&model);
  platform::QuitPath::setWork([m] {
    Life::log(QStringLiteral("quitting"));
    if (m) m->stopCodes();
  });
  if (!platform::QuitPath::installSignals())
    platform::Log::error("life", QStringLiteral("quit: termination signals keep their default action"));
}

}  // namespace Quit

#include "app/AppUpdates.h"

#include <QMenu>
#include <QSysInfo>

#include "UpdaterConfig.h"
#include "system/AppPresence.h"
#include "ui/Theme.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateExperience.h"

namespace AppUpdates {
namespace {
bool gBackground = false;
}

void takeLaunchMarks() {
  // Presence reads the marks once and clears them; both ask it, so they agree.
  gBackground = PersonGate::launchMark() == PersonGate::Mark::background;
  qunsetenv("KX_FOREGROUND_LAUNCH");
}

bool backgroundLaunch() { return gBackground; }

QString appKey() {
  const QString feed = QStringLiteral(TIDEWICK_UPDATE_FEED_BASE);
  const QString keys = QStringLiteral(TIDEWICK_UPDATE_KEYS);
  if (feed.isEmpty() || keys.isEmpty()) return {};
  return "tidewick-linux-" + QSysInfo::buildCpuArchitecture();
}

void start(std::function<QList<QMenu*>()> menus) {
  KXUpdate::appKey = appKey();
  KXUpdate::feedBase = QStringLiteral(TIDEWICK_UPDATE_FEED_BASE);
  KXUpdate::pinnedKeys = QStringLiteral(TIDEWICK_UPDATE_KEYS).split(u',', Qt::SkipEmptyParts);
  KXUpdateExperience::setMenuTargets(std::move(menus));
  KXUpdateExperience::adopt(QStringLiteral("Tidewick"), std::nullopt, [] { return Ink::nsColor(Ink::goldFill).current(); },
                            nullptr, true);
  KXUpdate::start();
}

}  // namespace AppUpdates

#pragma once
#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QMenu;
class QWidget;
class KXUpdateCardPanel;

// Between the updater engine and the person: answers whether they are working, shows the
// update card when a verified build waits and the toast after an update, relaunches into a
// newer build found on disk, installs a held build at quit, and puts the update items into the
// application's menus. Main thread, except isInUse.
namespace KXUpdateExperience {

// Only the first call has any effect. accent is resolved each time the card paints.
void adopt(const std::optional<QString>& appName, const std::optional<QUrl>& notesURL, std::function<QColor()> accent,
           std::function<bool()> inUse, bool addMenu);
bool adopted();
QString appName();

void presentCard(const QString& version, bool devPreview, bool relaunchOnly);
void dismissCard();
KXUpdateCardPanel* cardWindow();
QWidget* cardHost();

// Any thread: the main thread's last judgement, then the idle time and whether the display is
// held awake.
bool isInUse();
// In use: a snapshot that says so and input under 15 minutes ago, or under an hour ago while
// the display is held awake. An unknown idle time counts as in use.
bool inUseRule(bool snapshot, std::optional<qint64> idleMs, const std::function<bool()>& heldAwake);
void refreshInUseSnapshot();
bool inUseSnapshot();
bool displayHeldAwake();

// The menus that receive "Check for Updates…" and "Software Update": the main window's first
// menu and the tray menu, as the application gives them.
void setMenuTargets(std::function<QList<QMenu*>()> targets);
void ensureMenu();
// Adds the two items to one menu unless it has them.
void ensureMenuIn(QMenu* menu);
// An action carrying this property set to true takes the update items right after it in a menu
// that has no About item (a tray menu).
inline constexpr char kItemsAfterProperty[] = "kxUpdateItemsAfter";

QString bundleName();

// Where isInUse reads the idle time and the awake state (tests inject readings).
extern std::function<std::optional<qint64>()> idleReader;
extern std::function<bool()> heldReader;

}  // namespace KXUpdateExperience

#pragma once
#include <QColor>
#include <QMap>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "KXNoticeKit/KXNoticeCard.h"
#include "KXNoticeKit/KXNoticeClock.h"
#include "KXNoticeKit/KXNoticeContent.h"
#include "KXNoticeKit/KXNoticePlacement.h"

class KXNoticePanel;
namespace platform {
class Defaults;
}

// The user's clicks on the kit's notices, for the host to connect to: onClick for a click on a
// card anywhere but on a button (or a server notification's default action), onAction with the
// id of the button clicked (or of the server notification's action). Nothing happens while
// nothing is connected.
class KXNoticeClicks : public QObject {
  Q_OBJECT
 signals:
  void onClick(const KXNoticeContent& content);
  void onAction(const KXNoticeContent& content, const QString& actionId);
};

// The notice kit's one entry point. At most one card is on screen, in one reusable panel that
// never takes the focus; later notices wait in a short queue; a notice with an id replaces an
// older one with the same id, queued or on screen, and can be withdrawn by id. Everything runs
// on the main thread; post() is the one way in from other threads. Where the windowing system
// does not let an application place its windows (Wayland), each notice goes to the desktop's
// notification server instead: its buttons as actions, a sticky one without expiry.
namespace KXNotice {

// ---- settings the host configures once at launch ----
using ThemeFunction = std::function<KXNoticeTheme(bool dark)>;
using Anchor = std::function<std::optional<QRectF>()>;  // bottom-left screen frame

ThemeFunction& theme();
KXNoticeImage defaultMark();
void setDefaultMark(KXNoticeImage image);
Anchor& menuBarAnchor();
// The kit's one clicks object, made on first use on the main thread.
KXNoticeClicks& clicks();
// The application's display name: the application's display name, else its name, else the
// program's file name; fixed on first read unless set.
QString appName();
void setAppName(const QString& name);
// The defaults key of the remembered card position; none turns remembering off.
std::optional<QString>& placementKey();
platform::Defaults& placementStore();
void setPlacementStore(platform::Defaults* store);  // nullptr: the standard store

constexpr double dwellDefault = 6.5;
constexpr int queueLimit = 4;
constexpr int rateLimitCount = 6;
constexpr double rateLimitWindow = 10;
constexpr int cardWidth = 344;
constexpr const char* space = "kxnotice.card";

// ---- headless runs ----
// Runs that must put nothing on screen: decided once, from exact flags after the program path
// ("--selftest", "--selftest-profile", "--selftest-focus-guard", "--selftest-focus-guard-decoy",
// "--selftest-login-gate", "--shot"). Without a call, decided from the process's arguments on
// first read.
void decideHeadless(const QStringList& args);
bool isHeadless();

// ---- showing ----
void post(const KXNoticeContent& c);
void show(const KXNoticeContent& c);
bool enqueue(const KXNoticeContent& c, bool showing);
void dismiss();
bool withdraw(const QString& id);
KXNoticePanel* makePanel();
void resetPlacement();
std::optional<QString> hit(const QPointF& point, const KXNoticeButtonFrames& frames);
double dwell(const KXNoticeContent& c);

// State, read-only for hosts and tests.
const std::optional<KXNoticeContent>& current();
const std::deque<KXNoticeContent>& waiting();
const std::optional<KXNoticeContent>& lastShown();
const std::optional<KXNoticeContent>& lastPresented();
const KXNoticeButtonFrames& buttonFrames();
KXNoticePanel* panel();
// The clock of the card on screen (none headless or after a dismissal began).
KXNoticeClock* currentClock();
// Whether the expiry ticker runs.
bool tickerRunning();
// The clock the next cards are timed by (seconds, monotonic); tests inject their own, an empty
// function restores the real one.
void setCardClock(KXNoticeClock::Now now);

// ---- placement (bottom-left screen frame) ----
std::optional<KXNoticePlacement::Saved> savedPlacement();
QPointF origin(const QSizeF& size);
void settle(KXNoticePanel* panel);

// ---- query and listener channel ----
using Compose = std::function<std::optional<KXNoticeContent>(const QMap<QString, QString>& payload)>;
KXNoticeContent fromQuery(const QMap<QString, QString>& query);
QString listenerMarker(const QString& channel);
// Listens on the session bus for the kit's broadcast signal on `channel` (only the newest
// channel is listened to). A name holding "/" or ".." is refused: false, nothing changes.
bool listen(const QString& channel, Compose compose);
bool receive(const QMap<QString, QString>& payload, const Compose& compose);
// The broadcast signal: object path, interface and member; arguments (channel s, fields a{ss}).
constexpr const char* busPath = "/com/quorvane/KXNotice";
constexpr const char* busInterface = "com.quorvane.KXNotice";
constexpr const char* busSignal = "Post";
// The clock of the rate window (seconds, monotonic); tests inject their own.
void setChannelClock(KXNoticeClock::Now now);
void clearRecent();
int recentCount();

// ---- an application's named sample notices and its writing rules (shots, checks/) ----
using Sample = std::pair<QString, KXNoticeContent>;
struct Rule {
  QString name;
  std::function<bool(const KXNoticeContent&)> holds;
};

// ---- PNG renderer ----
std::optional<QString> renderPNG(const KXNoticeContent& c, const KXNoticeTheme& theme, const QColor& ground, bool dark,
                                 const QString& path);
struct ShotTheme {
  QString name;
  KXNoticeTheme theme;
  QColor ground;
  bool dark;
};
std::pair<bool, QString> writeShots(const std::vector<Sample>& samples, const std::vector<ShotTheme>& themes,
                                    const QString& folder);

}  // namespace KXNotice

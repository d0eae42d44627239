/*
 * Shows one notice at a time as a floating card and keeps the others in a queue, or hands them to
 * the desktop's notification server where windows can't be placed. post() brings a notice to the
 * main thread and calls show(), which chooses between deliver() and enqueue(); enqueue() either
 * presents at once or lets the notice wait. A click or the end of the dwell time leads to
 * dismiss(), whose fade-out presents the next one waiting. The steps share state(), and its token
 * tells a late timer or fade that its card has been replaced.
 */
#include "KXNoticeKit/KXNotice.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPalette>
#include <QPropertyAnimation>
#include <QThread>
#include <algorithm>
#include <cmath>

#include "KXNoticeKit/KXNoticePanel.h"
#include "KXNoticeKit/KXNoticeState.h"
#include "platform/Appearance.h"
#include "platform/Defaults.h"
#include "platform/Notifications.h"
#include "platform/Process.h"
#include "platform/Screens.h"

namespace KXNotice {

namespace detail {
State& state() {
  static State s;
  return s;
}

// Cards are widgets, so a core-only or plain GUI application object is not enough.
bool haveWidgetApp() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Writes the shortest digits that read back as the same number, with ".0" added to whole ones: 12
// becomes "12.0".
QString num(double v) {
  QString s = QString::number(v, 'g', QLocale::FloatingPointShortest);
  if (!s.contains('.') && !s.contains('e') && !s.contains("inf") && !s.contains("nan")) s += ".0";
  return s;
}

QString point(const QPointF& p) { return "(" + num(p.x()) + ", " + num(p.y()) + ")"; }
}  // namespace detail

using detail::state;

namespace {
// Empty until first decided, then kept for the rest of the process unless decideHeadless() is
// called again.
std::optional<bool> headless;
std::optional<QString> appNameValue;
// Borrowed, not owned: the object given to setPlacementStore() has to outlive its use here. Null
// means the standard defaults.
platform::Defaults* store = nullptr;
KXNoticeClock::Now cardClock;

// Deletes later rather than at once, because dismiss() can get here from inside the ticker's own
// timeout.
void stopTicker() {
  auto& s = state();
  if (s.ticker) {
    s.ticker->stop();
    s.ticker->deleteLater();
  }
  s.ticker = nullptr;
}

// Where the windowing system does not let the kit place a card (Wayland), a card would be an
// ordinary window that the compositor puts where it likes and may hand the focus. There the
// desktop's notification server shows the notice instead, unless none answers.
bool viaServer() {
  if (platform::Screens::placesWindows()) return false;
  return platform::Notifications::shared().lastStatus() != platform::Notifications::Status::Denied;
}

QString serverIdentifier(const QString& id) { return QStringLiteral("kxnotice.id.") + id; }

// Translates a notice into a server request. Notices without an id each get a fresh number, so
// they don't replace one another.
void deliver(const KXNoticeContent& c) {
  auto& s = state();
  s.lastPresented = c;
  static quint64 unnamed = 0;
  platform::Notifications::Request r;
  // A notice with an id replaces the one the server shows with the same id.
  r.identifier = c.id ? serverIdentifier(*c.id) : QStringLiteral("kxnotice.") + QString::number(++unnamed);
  r.title = c.title;
  r.body = c.bodyText().plain();
  for (const KXNoticeAction& a : c.actions)
    if (a.id != QLatin1String("default")) r.actions.append({a.id, a.title});
  const double d = dwell(c);
  // Milliseconds, with 0 kept for sticky notices. A dwell of 5 becomes 5000, and one of zero or
  // less becomes 1 so that it isn't mistaken for sticky. The cap of one day keeps the product
  // within an int.
  r.expireTimeout = c.isSticky() ? 0 : d > 0 ? int(std::lround(std::min(d, 86400.0) * 1000)) : 1;
  // Holds its own copy of the notice, since the user may answer long after the caller's object is
  // gone. The key "default" means the notice itself was clicked, which is why an action with that
  // id gets no button above.
  r.onAction = [c](const QString& key) {
    if (key == QLatin1String("default")) emit clicks().onClick(c);
    else emit clicks().onAction(c, key);
  };
  platform::Notifications::shared().add(r);
}

// The signal goes out while the card is still current, so a different notice shown by a handler
// joins the queue instead of replacing the card in mid-click.
void runClick(const KXNoticeContent& c) {
  emit clicks().onClick(c);
  dismiss();
}

void runAction(const KXNoticeContent& c, const QString& id) {
  emit clicks().onAction(c, id);
  dismiss();
}

// Click points and button frames count y from opposite edges, so the point is flipped first: in a
// card 80 high, a y of 10 becomes 70. A point on no button counts as a click on the card.
void routeClick(const KXNoticeContent& c, QPointF pt, double fittingHeight) {
  KXNoticePanel* p = state().panel;
  const double h = (p && p->content()) ? p->content()->height() : fittingHeight;
  const QPointF flipped(pt.x(), h - pt.y());
  if (auto id = hit(flipped, state().buttonFrames)) runAction(c, *id);
  else runClick(c);
}

// Only one fade runs at a time. A new one starts from the present opacity, so a card caught
// halfway out comes back without a jump. Stopping an animation early does not emit finished(), so
// the `done` of a replaced fade doesn't run.
void fadeTo(KXNoticePanel* panel, double target, int ms, std::function<void()> done) {
  auto& s = state();
  if (s.fade) {
    s.fade->stop();
    s.fade->deleteLater();
  }
  auto* anim = new QPropertyAnimation(panel, "windowOpacity");
  anim->setDuration(ms);
  anim->setStartValue(panel->windowOpacity());
  anim->setEndValue(target);
  if (done) QObject::connect(anim, &QPropertyAnimation::finished, panel, std::move(done));
  s.fade = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}
}  // namespace

// Returns a reference so the application can assign its own function. An empty one is allowed;
// present() then falls back to the system theme.
ThemeFunction& theme() {
  static ThemeFunction f = [](bool) { return KXNoticeTheme::system(); };
  return f;
}

namespace {
KXNoticeImage& markSlot() {
  static KXNoticeImage m;
  return m;
}
}  // namespace
KXNoticeImage defaultMark() { return markSlot(); }
void setDefaultMark(KXNoticeImage image) { markSlot() = std::move(image); }

Anchor& menuBarAnchor() {
  static Anchor a;
  return a;
}
KXNoticeClicks& clicks() {
  static KXNoticeClicks c;
  return c;
}

// Tries the display name, the application name and then the file name of the program. The first
// answer is kept, so call it after the application object has its names; later changes need
// setAppName().
QString appName() {
  if (!appNameValue) {
    QString name;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) name = QGuiApplication::applicationDisplayName();
    if (name.isEmpty() && QCoreApplication::instance()) name = QCoreApplication::applicationName();
    if (name.isEmpty() && QCoreApplication::instance())
      name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    appNameValue = name;
  }
  return *appNameValue;
}
void setAppName(const QString& name) { appNameValue = name; }

// Setting this to nothing turns off saving, reading and resetting the card's place.
std::optional<QString>& placementKey() {
  static std::optional<QString> key = QStringLiteral("KXNotice.placement");
  return key;
}
platform::Defaults& placementStore() { return store ? *store : platform::Defaults::standard(); }
void setPlacementStore(platform::Defaults* s) { store = s; }

void decideHeadless(const QStringList& args) {
  static const QStringList flags{"--selftest",
                                 "--selftest-profile",
                                 "--selftest-focus-guard",
                                 "--selftest-focus-guard-decoy",
                                 "--selftest-login-gate",
                                 "--shot"};
  bool h = false;
  // Starts at 1 to skip the program's own name. Flags must match whole arguments.
  for (qsizetype i = 1; i < args.size(); ++i)
    if (flags.contains(args[i])) h = true;
  headless = h;
}

bool isHeadless() {
  if (!headless) {
    // Falls back to the process's own arguments when asked before an application object exists.
    QStringList args;
    if (QCoreApplication::instance()) {
      args = QCoreApplication::arguments();
    } else {
      args = platform::Process::ownArguments().value_or(QStringList());
    }
    decideHeadless(args);
  }
  return *headless;
}

// The way in from other threads. The queued call carries a copy, because the caller's notice may
// be gone when the main thread gets to it. Without an application object the notice is dropped.
void post(const KXNoticeContent& c) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() == app->thread()) {
    show(c);
    return;
  }
  QMetaObject::invokeMethod(
      app, [c] { show(c); }, Qt::QueuedConnection);
}

void show(const KXNoticeContent& c) {
  auto& s = state();
  // Recorded before the early returns, so lastShown() also answers in headless runs.
  s.lastShown = c;
  if (isHeadless() || !detail::haveWidgetApp()) return;
  if (!s.detached && viaServer()) {
    deliver(c);
    return;
  }
  // dismiss() clears `current` at once, so a card that is fading out doesn't count as showing and
  // a new notice takes its place right away.
  const bool showing = s.current && (s.detached || (s.panel && s.panel->isVisible()));
  enqueue(c, showing);
}

// Returns true when the notice was presented and false when it went to the queue. A waiting notice
// with the same id is removed first, so an outdated one can't appear later, and a card on screen
// with that id is replaced in place.
bool enqueue(const KXNoticeContent& c, bool showing) {
  auto& s = state();
  if (c.id) {
    std::erase_if(s.waiting, [&](const KXNoticeContent& w) { return w.id == c.id; });
    if (!showing || (s.current && s.current->id == c.id)) {
      detail::present(c);
      return true;
    }
  } else if (!showing) {
    detail::present(c);
    return true;
  }
  s.waiting.push_back(c);
  // Drops the oldest notice that isn't sticky. When all the older ones stick, that can be the one
  // just added.
  if (int(s.waiting.size()) > queueLimit) {
    auto it = std::find_if(s.waiting.begin(), s.waiting.end(), [](const KXNoticeContent& w) { return !w.isSticky(); });
    // A sticky notice waits for the user to read it: when every waiting one sticks, the queue
    // grows rather than lose a failure nobody has seen.
    if (it != s.waiting.end()) s.waiting.erase(it);
  }
  return false;
}

void detail::present(const KXNoticeContent& c) {
  auto& s = state();
  s.lastPresented = c;
  // Without a screen to draw on, or on a test's own state, being current is all that happens: no
  // token, panel or ticker.
  if (isHeadless() || !haveWidgetApp() || s.detached) {
    s.current = c;
    return;
  }
  // Marks the earlier card's ticker and fade-out as stale; both compare their token before acting.
  const quint64 token = ++s.token;
  s.current = c;
  const bool dark = platform::Appearance::shared().dark();
  auto clock = std::make_shared<KXNoticeClock>(dwell(c), true, cardClock);
  s.clock = clock;
  // Cleared before the new card is built, as the card reports its own frames through the callback
  // below. Old frames would send clicks to buttons that are gone.
  s.buttonFrames.clear();
  const KXNoticeTheme palette = theme() ? theme()(dark) : KXNoticeTheme::system();
  auto* card = new KXNoticeCard(
      c, palette, clock, cardWidth, [c] { runClick(c); }, [c](const QString& id) { runAction(c, id); },
      [](const KXNoticeButtonFrames& f) { state().buttonFrames = f; });
  const QSize size = card->sizeHint();
  if (!s.panel) s.panel = makePanel();
  KXNoticePanel* panel = s.panel;
  const bool wasVisible = panel->isVisible();
  panel->setContent(card);
  const QRectF was = panel->frame();
  // While the user is dragging, the panel keeps its place, so a replacement doesn't jump away from
  // the pointer.
  const QPointF o = panel->isDragging() ? QPointF(was.x(), was.y()) : origin(QSizeF(size));
  panel->setFrame(QRectF(o, QSizeF(size)));
  panel->onClick = [c] { runClick(c); };
  // Only a card with buttons needs the position of the click. The height is captured for the case
  // where the panel has no content to measure.
  if (!c.actions.empty()) panel->onClickAt = [c, h = size.height()](QPointF pt) { routeClick(c, pt, h); };
  else panel->onClickAt = nullptr;
  panel->onDragEnd = [](KXNoticePanel* p) { settle(p); };
  // Only a hidden panel starts transparent; a visible one keeps its opacity and just changes its
  // content.
  if (!wasVisible) panel->setWindowOpacity(0);
  panel->show();
  panel->raise();
  fadeTo(panel, 1, 160, nullptr);

  // Screen readers hear the card through the panel's name and an alert event.
  panel->setAccessibleName(c.titleHeard() + ". " + c.bodyText().plain());
  QAccessibleEvent alert(panel, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);

  stopTicker();
  if (c.isSticky()) return;
  auto* ticker = new QTimer(panel);
  ticker->setInterval(200);
  // Shares ownership of the clock, so it stays valid here after dismiss() lets go of the state's
  // own reference.
  QObject::connect(ticker, &QTimer::timeout, ticker, [ticker, token, clock] {
    if (state().token != token) {
      ticker->stop();
      return;
    }
    // Written as a negation so that zero, negative and NaN dwells all end at the first tick, 200
    // ms after the card appears.
    if (!(clock->dwell() > 0) || clock->remaining() == 0) {
      ticker->stop();
      dismiss();
    }
  });
  s.ticker = ticker;
  ticker->start();
}

// The notice stops being current at once, while the panel stays visible for the 220 ms of the
// fade. The next one waiting is presented only when that fade ends.
void dismiss() {
  auto& s = state();
  if (s.detached) {
    // Self-tests drive the queue on their own copy of the state; the card on screen, its
    // ticker and its panel are not theirs to touch.
    s.current.reset();
    return;
  }
  stopTicker();
  s.current.reset();
  s.clock.reset();
  if (!s.panel) return;
  const quint64 token = s.token;
  KXNoticePanel* panel = s.panel;
  fadeTo(panel, 0, 220, [token, panel] {
    auto& st = state();
    // A card presented during the fade has raised the token; hiding the panel now would hide that
    // card.
    if (st.token != token) return;
    panel->hide();
    if (!st.waiting.empty()) {
      // Copied out first, because pop_front() destroys the element.
      KXNoticeContent next = st.waiting.front();
      st.waiting.pop_front();
      detail::present(next);
    }
  });
}

// Tries the server first, then the queue and the card on screen. Returns true if the notice was
// found in one of them. Notices without an id never match.
bool withdraw(const QString& id) {
  auto& s = state();
  if (!s.detached && !platform::Screens::placesWindows() &&
      platform::Notifications::shared().close(serverIdentifier(id)))
    return true;
  const size_t before = s.waiting.size();
  std::erase_if(s.waiting, [&](const KXNoticeContent& w) { return w.id == id; });
  if (s.current && s.current->id == id) {
    dismiss();
    return true;
  }
  return s.waiting.size() != before;
}

// Window flags and attributes together keep the card from taking the keyboard focus from the
// window the user is working in.
KXNoticePanel* makePanel() {
  auto* p = new KXNoticePanel;
  p->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  p->setAttribute(Qt::WA_ShowWithoutActivating);
  p->setAttribute(Qt::WA_X11DoNotAcceptFocus);
  p->setAttribute(Qt::WA_TranslucentBackground);
  p->setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
  p->setFocusPolicy(Qt::NoFocus);
  p->setWindowTitle(appName());
  p->setCornerRadius(KXNoticeCard::kCornerRadius);
  // Forces the native window to be created; until then windowHandle() would be null on the next
  // line.
  p->winId();
  platform::Screens::keepOffTaskbars(p->windowHandle());
  return p;
}

void resetPlacement() {
  if (placementKey()) placementStore().remove(*placementKey());
}

std::optional<QString> hit(const QPointF& pt, const KXNoticeButtonFrames& frames) {
  // QMap iterates its ids in ascending order, so overlaps resolve to the smallest id.
  for (auto it = frames.begin(); it != frames.end(); ++it) {
    const QRectF& r = it.value();
    // The right and bottom edges are outside, so a point on the border of two touching buttons
    // belongs to one only. A button at x 10 and 20 wide takes 10 up to just below 30.
    if (pt.x() >= r.x() && pt.x() < r.x() + r.width() && pt.y() >= r.y() && pt.y() < r.y() + r.height())
      return it.key();
  }
  return std::nullopt;
}

double dwell(const KXNoticeContent& c) { return c.dwell.value_or(dwellDefault); }

const std::optional<KXNoticeContent>& current() { return state().current; }
const std::deque<KXNoticeContent>& waiting() { return state().waiting; }
const std::optional<KXNoticeContent>& lastShown() { return state().lastShown; }
const std::optional<KXNoticeContent>& lastPresented() { return state().lastPresented; }
const KXNoticeButtonFrames& buttonFrames() { return state().buttonFrames; }
KXNoticePanel* panel() { return state().panel; }
// Null when no card is current.
KXNoticeClock* currentClock() { return state().current ? state().clock.get() : nullptr; }
bool tickerRunning() { return state().ticker && state().ticker->isActive(); }
void setCardClock(KXNoticeClock::Now now) { cardClock = std::move(now); }

// ---- placement ----

std::optional<KXNoticePlacement::Saved> savedPlacement() {
  if (!placementKey()) return std::nullopt;
  return KXNoticePlacement::decode(placementStore().object(*placementKey()));
}

// Uses the screen under the pointer, then the main one, then the first listed, and (0, 0) with no
// screen at all. A place saved by the user wins over the menu bar anchor.
QPointF origin(const QSizeF& size) {
  using platform::Screens::Screen;
  std::optional<Screen> screen = platform::Screens::containing(platform::Screens::mouseLocation());
  if (!screen) screen = platform::Screens::main();
  if (!screen) {
    const auto all = platform::Screens::all();
    if (all.empty()) return {0, 0};
    screen = all.front();
  }
  const QRectF v = screen->visibleFrame;
  if (auto saved = savedPlacement()) return KXNoticePlacement::origin(size, v, *saved);
  std::optional<QRectF> anchor;
  if (menuBarAnchor()) anchor = menuBarAnchor()();
  return KXNoticePlacement::defaultOrigin(size, v, anchor);
}

// Runs when a drag ends: moves the panel to its settled place on the screen that holds it and
// saves that place for later cards.
void settle(KXNoticePanel* panel) {
  if (!panel) return;
  std::optional<platform::Screens::Screen> screen = platform::Screens::holding(panel->frame());
  if (!screen) screen = platform::Screens::main();
  if (!screen) return;
  const auto settled = KXNoticePlacement::settle(panel->frame(), screen->visibleFrame);
  if (settled.frame != panel->frame()) {
    if (KXNoticeCard::reduceMotion()) {
      panel->setFrame(settled.frame);
    } else {
      // The animated property is in Qt's coordinates, while panel frames use the kit's own, so the
      // target is converted first.
      const QRectF qt = platform::Screens::toQt(settled.frame);
      auto* anim = new QPropertyAnimation(panel, "pos", panel);
      anim->setDuration(180);
      anim->setEndValue(QPoint(qRound(qt.x()), qRound(qt.y())));
      anim->start(QAbstractAnimation::DeleteWhenStopped);
    }
  }
  // Saves the target rather than the panel's present position, which the animation has only begun
  // to change.
  if (placementKey()) placementStore().set(*placementKey(), KXNoticePlacement::encode(settled.saved));
}

}  // namespace KXNotice

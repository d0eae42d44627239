/*
 * Runs the kit's self-tests and returns one line for each failure, so an empty list is a pass.
 * selftestFailures() judges the caller's samples, uses a decoy to prove that the judging can fail,
 * runs the machinery cases on detached queue state, and then adds the focus, placement and drag
 * checks, which can also be called alone. Several checks have a control beside them, which fails
 * if the thing under test did nothing at all. What cannot be set up is reported as NOT MEASURED,
 * so it never passes in silence.
 */
#include "KXNoticeKit/checks/KXNoticeChecks.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <memory>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticeLint.h"
#include "KXNoticeKit/KXNoticePanel.h"
#include "KXNoticeKit/KXNoticeState.h"
#include "KXNoticeKit/KXNoticeText.h"
#include "platform/Defaults.h"
#include "platform/Screens.h"

namespace KXNotice {
using detail::num;
using detail::point;
using detail::state;

namespace {

// Runs the self-tests on a copy of the kit's queue state, detached from the screen, and puts
// everything back afterwards, the listener's rate window included.
class Detached {
 public:
  Detached() : saved_(state()) { ++state().detached; }
  // Only the fields listed here are put back. A case that changes another one, such as token or
  // clock, must restore it itself or have it added to this list. The counter is stepped down, not
  // copied back, so Detached objects can nest.
  ~Detached() {
    auto& s = state();
    s.current = saved_.current;
    s.waiting = saved_.waiting;
    s.lastShown = saved_.lastShown;
    s.lastPresented = saved_.lastPresented;
    s.buttonFrames = saved_.buttonFrames;
    s.recent = saved_.recent;
    --s.detached;
  }

 private:
  detail::State saved_;
};

// Line breaks are left in place and still count towards the body's length.
QString trimSpacesTabs(const QString& s) {
  qsizetype a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.mid(a, b - a);
}

KXNoticeContent note(const QString& title, const QString& body, std::optional<QString> id = {}) {
  KXNoticeContent c(title, body);
  c.id = std::move(id);
  return c;
}

// 344 and 86 are the card size used in placementFailures() and must change together with it. The
// point is the card's bottom-left corner, and touching an edge still counts as inside.
bool inside(const QPointF& o, const QRectF& s) {
  return o.x() >= s.x() && o.y() >= s.y() && o.x() + 344 <= s.x() + s.width() && o.y() + 86 <= s.y() + s.height();
}

// Half a point of tolerance on each axis by itself, for positions that went through rounding or
// coordinate conversion.
bool near(const QPointF& a, const QPointF& b) {
  return std::abs(a.x() - b.x()) <= 0.5 && std::abs(a.y() - b.y()) <= 0.5;
}

void queryMapping(QStringList& out) {
  {
    const KXNoticeContent q = fromQuery({{"title", "T"},
                                         {"body", "B"},
                                         {"tone", "negative"},
                                         {"keys", QString::fromUtf8("⌘Space|go")},
                                         {"note", "n"},
                                         {"dwell", "99"},
                                         {"id", "op"}});
    // The bar in "⌘Space|go" must split it into two keys, and a dwell of 99 must come back as 30.
    if (q.tone != KXNoticeTone::negative || q.keys != QStringList{QString::fromUtf8("⌘Space"), "go"} ||
        q.dwell != std::optional<double>(30) || q.id != std::optional<QString>("op"))
      out << "fromQuery lost a field or did not clamp dwell";
  }
  if (fromQuery({{"tone", "purple"}}).tone != KXNoticeTone::neutral) out << "unknown tone was not neutral";
  // 5000 characters go in and at most 240 may come out, counted as grapheme clusters.
  if (KXNoticeText::characters(fromQuery({{"body", QString(5000, 'x')}}).body) > 240)
    out << "fromQuery did not bound the body length";
}

void listenerAcceptAndRate(QStringList& out) {
  auto& s = state();
  // Posts accepted before the test would otherwise use up part of the window and make the control
  // below fail.
  s.recent.clear();
  if (receive({{"kind", "forged"}}, [](const QMap<QString, QString>&) { return std::optional<KXNoticeContent>(); }))
    out << "a declined post was shown";
  auto accept = [](const QString& body) {
    return
        [body](const QMap<QString, QString>&) { return std::optional<KXNoticeContent>(KXNoticeContent("ok", body)); };
  };
  int shown = 0;
  if (receive({{"kind", "ok"}}, accept("a body line"))) ++shown;
  else out << "an accepted post was not shown (the control for the line above)";
  // With the post above this makes ten at most, so the check can catch a broken limit only while
  // rateLimitCount is below ten.
  for (int i = 0; i < 9; ++i)
    if (receive({{"kind", "ok"}}, accept("b"))) ++shown;
  if (shown > rateLimitCount) out << QStringLiteral("rate limit let %1 posts through in one window").arg(shown);
  // Emptied again so that these posts do not count against a later case.
  s.recent.clear();
}

void tonesAndStickiness(QStringList& out) {
  const KXNoticeTheme sys = KXNoticeTheme::system();
  if (sys.accent(KXNoticeTone::positive) == sys.accent(KXNoticeTone::negative))
    out << "positive and negative share an accent";
  KXNoticeContent neg("x", "y");
  neg.tone = KXNoticeTone::negative;
  if (!neg.isSticky()) out << "a negative card is not sticky";
  KXNoticeContent pos("x", "y");
  pos.tone = KXNoticeTone::positive;
  if (pos.isSticky()) out << "a positive card is sticky";
  // An explicit value must beat the default that comes from the tone, which the first check found
  // to be sticky.
  neg.sticky = false;
  if (neg.isSticky()) out << "sticky: false did not override the tone default";
}

void dwellClock(QStringList& out) {
  KXNoticeClock clock(10, true);
  clock.pause();
  const double held = clock.elapsed();
  QThread::msleep(50);
  // Exact comparison is meant: a paused clock has to return the very same value, however long the
  // sleep. The 50 ms give a clock that is still running time to show it.
  if (clock.elapsed() != held) out << "a paused clock kept running (hover would not hold the card)";
  clock.resume();
  QThread::msleep(50);
  if (!(clock.elapsed() > held)) out << "a resumed clock did not run (the control for the line above)";
}

void replaceAndWithdraw(QStringList& out) {
  auto& s = state();
  // The card on screen has a different id, so the first battery notice has something to wait
  // behind and the second has a queued one to replace.
  s.current = note("Other", "b", "other");
  s.waiting.clear();
  enqueue(note("Old", "b", "battery"), true);
  enqueue(note("New", "b", "battery"), false);
  if (std::any_of(s.waiting.begin(), s.waiting.end(), [](const KXNoticeContent& w) { return w.title == "Old"; }))
    out << "an older notice with the same id stayed queued";
  // Read from lastPresented because nothing reaches the screen while the state is detached.
  if (!s.lastPresented || s.lastPresented->title != "New") out << "the newer notice was not presented";
  s.current = note("Other", "b", "other");
  s.waiting.clear();
  enqueue(note("Unrelated", "b", "x"), true);
  // If queueing did nothing, the search for "Old" above would pass without proving anything.
  if (s.waiting.size() != 1) out << "an unrelated notice did not queue (the control for the lines above)";
  s.current = note("A", "b", "need.a");
  s.waiting.clear();
  // One notice is on screen and one is waiting, so the two withdrawals below cover both places an
  // id can be found.
  enqueue(note("B", "b", "need.b"), true);
  withdraw("need.b");
  if (std::any_of(s.waiting.begin(), s.waiting.end(),
                  [](const KXNoticeContent& w) { return w.id == std::optional<QString>("need.b"); }))
    out << "a withdrawn notice stayed queued";
  withdraw("need.a");
  // The queue was emptied by the first withdrawal, so no waiting notice can step in and hide the
  // result.
  if (s.current) out << "a withdrawn notice stayed on screen";
  const KXNoticeContent a = note("A", "b", "need.a");
  s.current = a;
  // Both halves matter: the call must report that it found nothing, and the card must still equal
  // the one put there.
  if (withdraw("need.other") || s.current != std::optional<KXNoticeContent>(a))
    out << "withdrawing an unknown id touched the card on screen (the control)";
}

void buttonHits(QStringList& out) {
  // Open covers x 230 to 328 and Dismiss x 150 to 224, both y 96 to 122. The points (260, 108) and
  // (170, 108) fall inside one each, while (60, 30) misses both.
  const KXNoticeButtonFrames frames{{"open", QRectF(230, 96, 98, 26)}, {"dismiss", QRectF(150, 96, 74, 26)}};
  if (hit({260, 108}, frames) != std::optional<QString>("open")) out << "a click on Open did not hit Open";
  if (hit({170, 108}, frames) != std::optional<QString>("dismiss")) out << "a click on Dismiss did not hit Dismiss";
  if (hit({60, 30}, frames)) out << "a click on the card body hit a button";
  if (hit({260, 108}, {})) out << "a card with no buttons reported a button";
}

void stylesAndEquality(QStringList& out) {
  if (KXNoticeStyle::ground(KXNoticeTone::neutral) == KXNoticeStyle::ground(KXNoticeTone::caution))
    out << "a notice and a caution share a ground";
  if (KXNoticeStyle::gold() == KXNoticeStyle::red()) out << "caution and failure share an edge";
  if (KXNoticeStyle::blue() == KXNoticeStyle::gold()) out << "a notice and a caution share an edge";
  {
    KXNoticeContent x("t", "b"), y("t", "b");
    // Title and body are equal, so only the value of the fact can tell the two cards apart.
    x.facts = {KXNoticeFact("Order", "A")};
    y.facts = {KXNoticeFact("Order", "B")};
    if (x == y) out << "two cards with different facts compare equal (a replace could keep the old one)";
  }
}

// The kit's own machinery, in the order its failures are reported. Each case runs on the detached
// copy of the queue state.
struct Case {
  const char* name;
  void (*run)(QStringList& out);
};
// The cases run in this order on one shared detached state, so a case that reads the queue must
// first set the fields it depends on.
constexpr Case kMachineryCases[] = {
    {"the query mapping", queryMapping},
    {"the listener's accept and rate limit", listenerAcceptAndRate},
    {"tones and stickiness", tonesAndStickiness},
    {"the dwell clock", dwellClock},
    {"replace and withdraw by id", replaceAndWithdraw},
    {"hit-testing the buttons", buttonHits},
    {"styles and equality", stylesAndEquality},
};
}  // namespace

QStringList selftestFailures(const std::vector<Sample>& samples, const KXNoticeContent& decoy,
                             const std::vector<Rule>& rules) {
  QStringList out;
  // With no samples the loop below would find nothing wrong, which must not read as a pass.
  if (samples.empty()) out << "NOT MEASURED: no cases given";
  for (const auto& [name, c] : samples) {
    for (const QString& line : KXNoticeLint::violations(c)) out << name + ": " + line;
    // "ready to go" has exactly 11 characters and is reported; the same body with a keycap passes,
    // since the keys carry the message.
    if (KXNoticeText::characters(trimSpacesTabs(c.body)) <= 11 && c.keys.isEmpty())
      out << name + ": body under 12 characters and no keycaps: the card says nothing";
    for (const Rule& r : rules)
      if (!r.holds(c)) out << name + ": breaks rule '" + r.name + "'";
  }
  // The decoy is a notice that must be refused. One lint violation or one broken rule is enough,
  // so the loop stops at the first.
  bool caught = !KXNoticeLint::violations(decoy).isEmpty();
  for (const Rule& r : rules) {
    if (caught) break;
    if (!r.holds(decoy)) caught = true;
  }
  if (!caught) out << "the decoy (the replaced banner) passed the bans and every rule: the gate cannot fail";

  // Lives until the function returns, so the focus, placement and drag checks below run detached
  // as well. Called on their own, they do not.
  Detached detached;
  for (const Case& c : kMachineryCases) c.run(out);

  out << focusFailures() << placementFailures() << dragFailures();
  return out;
}

QStringList focusFailures() {
  if (!detail::haveWidgetApp()) return {"NOT MEASURED: no widget application to build a panel in"};
  QStringList out;
  // The panel is never shown; only its flags and attributes are read. The unique_ptr takes
  // ownership of what makePanel() returns.
  std::unique_ptr<KXNoticePanel> p(makePanel());
  const Qt::WindowFlags f = p->windowFlags();
  // All three are needed: the window flag refuses focus, the attribute covers the moment of
  // showing, and the policy covers the widget itself.
  if (!f.testFlag(Qt::WindowDoesNotAcceptFocus) || !p->testAttribute(Qt::WA_ShowWithoutActivating) ||
      p->focusPolicy() != Qt::NoFocus)
    out << "panel is not non-activating";
  // A window with a parent, or a popup, goes away with its parent or with the focus.
  if (p->parentWidget() || (f & Qt::WindowType_Mask) == Qt::Popup) out << "panel hides when the app deactivates";
  if (!f.testFlag(Qt::WindowStaysOnTopHint)) out << "panel sits below floating windows";
  return out;
}

QStringList placementFailures() {
  using namespace KXNoticePlacement;
  QStringList out;
  const QSizeF card(344, 86);
  struct Named {
    QString name;
    QRectF rect;
  };
  // The areas differ in size, and the second display also starts at negative coordinates, which
  // exposes arithmetic that forgets to add the area's own origin.
  const QRectF sixK(0, 0, 3008, 1667);
  const Named laptop{"laptop", QRectF(0, 0, 1470, 919)};
  const Named second{"second display", QRectF(-1920, -200, 1920, 1055)};

  // The card's centre is at (2806, 1594), which gives a unit point of about (0.933, 0.956). On the
  // laptop that asks for an x of about 1199 and has to be clamped to 1118.
  const auto u = unitPoint(QRectF(QPointF(3008 - 344 - 30, 1667 - 86 - 30), card), sixK);
  if (!u) return {"unitPoint refused a real screen"};

  // 9 and -9 lie far outside the 0 to 1 range on one axis, while 0.5 keeps the other axis centred,
  // so each entry tests a single edge.
  const std::vector<std::pair<QString, QPointF>> overshoot{
      {"right", {9, 0.5}}, {"left", {-9, 0.5}}, {"above", {0.5, 9}}, {"below", {0.5, -9}}};
  for (const Named& s : {laptop, second}) {
    const QPointF o = KXNoticePlacement::origin(card, s.rect, *u);
    if (!inside(o, s.rect)) out << "a unit point saved on a 6K display landed off the " + s.name + " at " + point(o);
    // With y up, a larger y is higher, so this asks for the card's bottom-left corner to lie in
    // the top-right quarter.
    if (!(o.x() >= s.rect.center().x() && o.y() >= s.rect.center().y()))
      out << "a top-right unit point came back outside the " + s.name + "'s top right at " + point(o);
    for (const auto& [pname, p] : overshoot) {
      const QPointF po = KXNoticePlacement::origin(card, s.rect, p);
      if (!inside(po, s.rect))
        out << "an overshooting unit point escaped " + pname + " off the " + s.name + " to " + point(po);
    }
  }

  for (const QRectF& s : {sixK, laptop.rect, second.rect}) {
    std::vector<QPointF> seen;
    for (Spot spot : allSpots()) {
      const QString name = rawValue(spot);
      const QPointF o = KXNoticePlacement::origin(card, s, spot);
      if (!inside(o, s)) out << "spot " + name + " is off screen at " + point(o);
      // Two spots that land within half a point of each other would make one of them useless and
      // the nearest-spot choice arbitrary.
      if (std::any_of(seen.begin(), seen.end(), [&](const QPointF& e) { return near(e, o); }))
        out << "spot " + name + " duplicates another spot";
      seen.push_back(o);
      // The unit point (0.1, 0.1) leads to a different origin from every spot on these areas, so a
      // result equal to o can only have come from the spot.
      if (KXNoticePlacement::origin(card, s, Saved{spot, QPointF(0.1, 0.1)}) != o)
        out << "a remembered " + name + " did not win over its unit point";
      // 172 and 43 are half the card, so this compares centres and pushes the card 20 points
      // towards the middle. A spot already centred on an axis is not less than the middle and gets
      // -20.
      const double dx = o.x() + 172 < s.center().x() ? 20 : -20;
      const double dy = o.y() + 43 < s.center().y() ? 20 : -20;
      const auto settled = KXNoticePlacement::settle(QRectF(o + QPointF(dx, dy), card), s);
      // Compared exactly, because settle() reaches its origin through the same calculation as o
      // and must not keep a trace of the drop.
      if (settled.saved.spot != spot || settled.frame.topLeft() != o)
        out << "a card dropped 20pt inside " + name + " settled at " +
                   (settled.saved.spot ? rawValue(*settled.saved.spot) : QString("nowhere"));
    }
  }

  // The margin is written as 8 and not as inset, so a change to that constant shows up here. The
  // expected point is (1118, 825).
  if (!near(KXNoticePlacement::origin(card, laptop.rect, Spot::topRight), QPointF(1470 - 8 - 344, 919 - 8 - 86)))
    out << "top right is not flush with the top-right corner";

  const Saved reference{Spot::topRight, QPointF(0.9, 0.95)};
  if (decode(encode(reference)) != std::optional<Saved>(reference))
    out << "a saved placement did not survive a round trip";
  // NaN has a numeric type, so only the finite test in decode() can refuse it.
  if (decode(QVariantMap{{"x", std::nan("")}, {"y", 0.5}})) out << "a NaN placement was accepted";
  if (decode(QVariantMap{{"spot", "topRight"}})) out << "a placement with no numbers was accepted";
  if (decode(QVariant(QStringLiteral("junk")))) out << "a junk placement was accepted";
  // Refusing the whole record would pass too; what fails is a record that comes back with a spot
  // made out of "sideways".
  if (auto odd = decode(QVariantMap{{"spot", "sideways"}, {"x", 0.2}, {"y", 0.3}}); odd && odd->spot)
    out << "an unknown spot name was believed";
  if (unitPoint(QRectF(), QRectF())) out << "unitPoint answered on a zero-sized screen";

  // A copy, because placementKey() hands out the live setting that the lines below overwrite.
  const std::optional<QString> keptKey = placementKey();
  platform::Defaults* keptStore = &placementStore();
  // A store in a temporary folder: a self-test leaves nothing in the user's preferences.
  QTemporaryDir scratchDir(QDir::tempPath() + QStringLiteral("/kxnoticekit-selftest-XXXXXX"));
  // Declared after scratchDir, so the store is destroyed before its folder is removed.
  std::unique_ptr<platform::Defaults> scratchStore;
  // If the folder could not be made the pointer stays null, and the branch below reports that the
  // test was not run.
  if (scratchDir.isValid()) scratchStore = platform::Defaults::scratch(scratchDir.filePath("placement.json"));
  platform::Defaults* scratch = scratchStore.get();
  if (!scratch) {
    out << "NOT MEASURED: could not open a scratch defaults domain";
  } else {
    scratch->clear();
    setPlacementStore(scratch);
    placementKey() = QStringLiteral("placement");
    if (savedPlacement()) out << "a fresh store reported a saved placement";
    // Written straight into the store under the key's name, so that reading back is tested without
    // relying on the kit's own saving.
    scratch->set("placement", encode(reference));
    if (savedPlacement() != std::optional<Saved>(reference)) out << "a stored placement did not read back";
    placementKey() = std::nullopt;
    // The record is still in the store at this point, so only the missing key can make the answer
    // empty.
    if (savedPlacement()) out << "placementKey nil still restored a placement";
    // The key returns first, so that there is a readable placement for resetPlacement() to forget.
    placementKey() = QStringLiteral("placement");
    resetPlacement();
    if (savedPlacement()) out << "resetPlacement did not forget";
  }
  // Key and store are both put back before the function ends, because the scratch store is
  // destroyed there and the kit must not go on using it.
  placementKey() = keptKey;
  setPlacementStore(keptStore == &platform::Defaults::standard() ? nullptr : keptStore);
  return out;
}

QStringList dragFailures() {
  if (!detail::haveWidgetApp()) return {"NOT MEASURED: no widget application to build a panel in"};
  QStringList out;
  std::unique_ptr<KXNoticePanel> p(makePanel());
  p->setFrame(QRectF(400, 400, 344, 86));
  int clicks = 0, dragEnds = 0;
  p->onClick = [&] { ++clicks; };
  p->onDragEnd = [&](KXNoticePanel*) { ++dragEnds; };
  // Builds the events handleMouse() reads, from points in the y-up screen frame. The local
  // position is worked out anew for each event because a drag moves the panel in between. A move
  // names no button but holds the left one; a release names the left button and holds none.
  auto send = [&](QEvent::Type type, QPointF screen) {
    const QPointF global = platform::Screens::toQt(screen);
    const QPointF local = global - QPointF(p->geometry().topLeft());
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, local, local, global, button, buttons, Qt::NoModifier);
    // sendEvent() delivers before it returns, so the counters and the frame can be checked on the
    // next line.
    QCoreApplication::sendEvent(p.get(), &e);
  };
  auto originOf = [&] { return QPointF(p->frame().x(), p->frame().y()); };

  // The panel starts at (400, 400). The first move travels (60, 30), about 67 points, and starts
  // the drag; the second is (200, 80) from the press, so the panel must end at (600, 480). Adding
  // each move to the last position would overshoot.
  send(QEvent::MouseButtonPress, {500, 440});
  send(QEvent::MouseMove, {560, 470});
  send(QEvent::MouseMove, {700, 520});
  if (!p->isDragging()) out << "a 200pt drag was not recognized as a drag";
  send(QEvent::MouseButtonRelease, {700, 520});
  if (originOf() != QPointF(600, 480)) out << "a drag of (200, 80) moved the card to " + point(originOf());
  if (dragEnds != 1) out << QStringLiteral("a drag ended %1 times, expected once").arg(dragEnds);
  if (clicks != 0) out << "a drag also clicked the card (it would open what it was only moving)";

  const QPointF before = originOf();
  send(QEvent::MouseButtonPress, {650, 500});
  // A travel of (1, 1) is about 1.41 points, under the threshold of 3, so the press still counts
  // as still.
  send(QEvent::MouseMove, {651, 501});
  send(QEvent::MouseButtonRelease, {651, 501});
  if (clicks != 1) out << "a still press did not click (the control for the drag lines above)";
  if (originOf() != before) out << "a click moved the card";
  // The counters run on through the whole test, so one here is the drag from the first part and
  // nothing new.
  if (dragEnds != 1) out << "a click was reported as a drag";

  std::optional<QPointF> at;
  p->onClickAt = [&](QPointF pt) { at = pt; };
  // The panel now sits at (600, 480), so (620, 500) is the point (20, 20) from its bottom-left
  // corner.
  send(QEvent::MouseButtonPress, {620, 500});
  send(QEvent::MouseButtonRelease, {620, 500});
  if (!at) out << "a card with buttons did not hear where the click landed";
  // onClick is still set, so an unchanged count shows that onClickAt was called in its place and
  // not as well.
  if (clicks != 1) out << "a card with buttons also took a bare click";
  if (at && !near(*at, QPointF(20, 20)))
    out << "the click position came back as " + point(*at) + ", expected (20, 20) in the card";
  return out;
}

}  // namespace KXNotice

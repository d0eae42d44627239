/*
 * Checks the panel in two ways: its static text functions against tables of cases, and whole
 * panels shown off screen over a model. A live panel reports through callbacks into one log, so a
 * test clicks a widget and then reads the order in which closing and opening a window were asked
 * for. The fixture catches outgoing links in place of a browser. Models built with `true` carry
 * sample data, while those from ModelHarness talk to a service whose replies, delays and request
 * counts the test controls. Widgets are looked up by object name, so renaming one in the view
 * breaks its test here.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QtTest/QTest>

#include "ViewKit.h"
#include "core/API.h"
#include "core/AppModel.h"
#include "core/Format.h"
#include "core/ModelServices.h"
#include "model/ModelHarness.h"
#include "panel/PanelView.h"
#include "platform/Appearance.h"
#include "platform/ScopedOverride.h"
#include "support/Clipped.h"
#include "support/NoBrowser.h"
#include "system/TouchDensity.h"
#include "ui/Links.h"

namespace {
// Carrier, eta and delivery time stay at their defaults, so a test sets just the field whose
// effect it checks.
Package pkg(const QString& id, const QString& status = "in_transit") {
  Package p;
  p.id = id;
  p.title = "Package " + id;
  p.status = status;
  return p;
}
// Ids run from "0" to n-1. `many(0)` gives an empty list, which the hero cases use for a section
// with nothing in it.
QList<Package> many(int n) {
  QList<Package> out;
  for (int i = 0; i < n; ++i) out << pkg(QString::number(i));
  return out;
}
// The time may be invalid, and a missing alertID or title is a case of its own: without an alertID
// a click leads to the Alerts window, and without a title the row has one label fewer.
AlertEvent event(const QString& id, const QDateTime& ts, std::optional<QString> alertID = std::nullopt,
                 std::optional<QString> title = std::nullopt) {
  AlertEvent e;
  e.id = id;
  e.ts = ts;
  e.alertID = alertID;
  e.title = title;
  e.summary = "Summary " + id;
  return e;
}

// A panel whose callbacks write what they were asked into `log`.
struct Panel {
  // Declared before `view` so that it is destroyed after it: the view's callbacks write here
  // through `this`. For the same reason a Panel must stay at the address where it was built.
  QStringList log;
  std::unique_ptr<PanelView> view;
  explicit Panel(AppModel& m, bool preview = false) {
    // Both callbacks append to the same list, so a test can tell "close, then window" from the
    // reverse order.
    view = std::make_unique<PanelView>(
        m, TouchDensity::shared(), [this](TidewickSection s) { log << "window:" + TidewickSections::rawValue(s); },
        [this] { log << "close"; }, preview);
    // Lets show() run the usual layout and show events without putting a window on the desktop.
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->show();
    settle();
  }
};

// Members are destroyed in reverse order, so the two overrides end before the lists their lambdas
// write to. Keep the lists declared above them.
class PanelTest : public ::testing::Test {
 protected:
  // The density object is shared by the whole process, so finger mode left on would change sizes
  // in the tests that follow.
  void TearDown() override { TouchDensity::shared().setFinger(false); }
  QList<QUrl> opened, pages;
  platform::ScopedOverride<std::function<void(const QUrl&)>> links{Links::openerHook(),
                                                                   [this](const QUrl& u) { opened << u; }};
  // Answers true, as a browser that took the page would, so a sign-in can go ahead without one
  // being launched.
  platform::ScopedOverride<std::function<bool(const QUrl&)>> browser{ModelServices::pageOpenerHook(),
                                                                     [this](const QUrl& u) {
                                                                       pages << u;
                                                                       return true;
                                                                     }};
};
}  // namespace

// The order the table pins down: signed out beats everything, then arriving today, running late,
// arrived, alerts fired today, and last the quiet line.
TEST(PanelTexts, HeroPrecedence) {
  const QDateTime now = QDateTime::currentDateTime();
  auto review = [](int today, int late, int arrived) {
    Review r;
    r.today = many(today);
    r.late = many(late);
    r.arrived = many(arrived);
    return r;
  };
  const QList<AlertEvent> todayOne{event("1", now)}, todayTwo{event("1", now), event("2", now.addSecs(-60))};
  // Two days back is outside today at whatever hour the test runs.
  const QList<AlertEvent> earlier{event("1", now.addDays(-2))};
  struct Case {
    bool signedIn;
    // No review at all is a different input from a review with empty lists; in both cases the hero
    // falls through to the events.
    std::optional<Review> review;
    QList<AlertEvent> events;
    const char* hero;
  };
  // Rows often fill a lower rank too, to prove it loses: one late and four arrived still reads "1
  // package is running late". Counts of 1 and above 1 check singular and plural. The last row has
  // an event with no valid time, which must not count as today's.
  const Case cases[] = {
      {false, review(2, 1, 0), todayOne, "Alerts for anything"},
      {true, review(2, 1, 0), todayOne, "2 packages arriving today"},
      {true, review(1, 0, 0), {}, "1 package arriving today"},
      {true, review(0, 1, 4), {}, "1 package is running late"},
      {true, review(0, 3, 0), {}, "3 packages are running late"},
      {true, review(0, 0, 1), todayOne, "1 package arrived"},
      {true, review(0, 0, 2), {}, "2 packages arrived"},
      {true, std::nullopt, todayOne, "1 alert fired today"},
      {true, review(0, 0, 0), todayTwo, "2 alerts fired today"},
      {true, std::nullopt, earlier, "All quiet today"},
      {true, std::nullopt, {event("x", QDateTime())}, "All quiet today"},
  };
  for (const Case& c : cases) EXPECT_EQ(PanelView::heroLine(c.signedIn, c.review, c.events, now), c.hero) << c.hero;

  Review fiveOnTheWay;
  fiveOnTheWay.onTheWay = many(5);
  // `active` keeps the default status, which counts as watched.
  Alert active, paused;
  paused.status = "paused";
  EXPECT_EQ(PanelView::subline(false, fiveOnTheWay, {}, now), "Sign in to see your packages and alerts");
  // With no review and no alerts both counts are dropped and the date stands alone, rather than
  // showing zeros.
  EXPECT_EQ(PanelView::subline(true, std::nullopt, {}, now), Dates::weekdayDay(now));
  // Three alerts, one of them paused, give "2 watching".
  EXPECT_EQ(PanelView::subline(true, fiveOnTheWay, {active, active, paused}, now),
            Dates::weekdayDay(now) + " \u00B7 5 on the way \u00B7 2 watching");
}

// The value depends on the section as well as the package, and each section has a fallback when
// the field it prefers is missing.
TEST(PanelTexts, ValueTexts) {
  const QDateTime now = QDateTime::currentDateTime();
  Package out = pkg("a", "out_for_delivery");
  // A carrier is set on purpose: under "Arriving today" the out-for-delivery status wins over it.
  out.carrier = "ups";
  Package ups = pkg("b");
  ups.carrier = "ups";
  Package named = pkg("c");
  named.carrier = "fedex";
  // Both carrier fields are set, and the full name wins over the short code.
  named.carrierName = "FedEx Ground";
  Package dated = pkg("d", "delayed");
  // Only the day is shown, so the expected text is built from 18 December without the hour.
  dated.eta = "2026-12-18T10:00:00Z";
  Package garbage = pkg("e", "delayed");
  // Month 13 does not parse, so the row falls back to its status text, "Delayed", instead of
  // showing a broken date.
  garbage.eta = "2026-13-45";
  Package noEta = pkg("f", "exception");
  Package delivered = pkg("g", "delivered");
  delivered.deliveredAt = now;
  struct Case {
    const char* section;
    Package p;
    QString text;
  };
  const Case cases[] = {
      {"Arriving today", out, "Out for delivery"},
      {"Arriving today", ups, "UPS"},
      {"Arriving today", named, "FedEx Ground"},
      {"Arriving today", pkg("h"), "In transit"},
      {"Late", dated, "Due " + Dates::weekdayDay(QDate(2026, 12, 18))},
      {"Late", garbage, "Delayed"},
      {"Late", noEta, "Needs attention"},
      {"Arrived", delivered, Dates::shortDate(now, now)},
      {"Arrived", pkg("i", "delivered"), "Delivered"},
  };
  // The package id in the message tells apart rows that share a section.
  for (const Case& c : cases)
    EXPECT_EQ(PanelView::valueText(c.section, c.p, now), c.text) << c.section << " " << c.p.id.toStdString();
}

// A section shows three rows at most and counts the rest: seven late packages give three values
// and "4 more", while exactly three give no extra row.
TEST_F(PanelTest, SectionsOfThreeAndSeven) {
  AppModel m(true);
  Review r;
  r.today = many(3);
  r.late = many(7);
  r.late[0].status = "out_for_delivery";
  m.setReview(r);
  Panel p(m);
  QWidget* today = child(p.view.get(), "Arriving today");
  QWidget* late = child(p.view.get(), "Late");
  // Stops here if a section is missing, since the lookups below go through these pointers.
  ASSERT_TRUE(today && late);
  EXPECT_FALSE(child(today, "more")) << "exactly three rows: no more row";
  EXPECT_EQ(children<Text>(today, "value").size(), 3);
  EXPECT_EQ(children<Text>(late, "value").size(), 3);
  auto* more = child<QuietButton>(late, "more");
  ASSERT_TRUE(more);
  EXPECT_TRUE(texts(more).contains("4 more"));
  EXPECT_FALSE(child(p.view.get(), "Arrived")) << "an empty section is left out";
  // Late values are gold; so is out for delivery anywhere.
  for (Text* v : children<Text>(late, "value")) EXPECT_EQ(v->color().pair().light, Ink::gold.light);
  // These packages are in transit, so their values keep the secondary colour; this is the
  // counterpart to the gold check.
  for (Text* v : children<Text>(today, "value")) EXPECT_EQ(v->color().pair().light, Ink::secondary.light);
  more->click();
  EXPECT_EQ(p.log, QStringList({"close", "window:today"}));
}

TEST_F(PanelTest, EventsAndTheFingerSwap) {
  AppModel m(true);
  QList<AlertEvent> events;
  const QDateTime now = QDateTime::currentDateTime();
  // Events run newest first, a minute apart, and the first alone has a title, so rows 0 and 2 can
  // be compared by their number of labels.
  for (int i = 0; i < 1000; ++i)
    events << event(QString::number(i), now.addSecs(-60 * i), std::nullopt,
                    i == 0 ? std::optional<QString>("Title") : std::nullopt);
  // Gives the second row an invalid time. The label counts below look at rows 0 and 2, which both
  // have a time to show.
  events[1].ts = QDateTime();
  m.setEvents(events);
  Panel p(m);
  const auto rows = children<QuietButton>(p.view.get(), "event");
  ASSERT_EQ(rows.size(), 4) << "four rows at most, whatever the list holds";
  EXPECT_EQ(rows[0]->findChildren<Text*>().size(), 3) << "summary, title and time";
  EXPECT_EQ(rows[2]->findChildren<Text*>().size(), 2) << "an event without a title shows one line";
  EXPECT_TRUE(child(p.view.get(), "allAlerts"));
  EXPECT_FALSE(child(p.view.get(), "allAlertsRow"));
  // Switched while the panel is open: the small "allAlerts" control must give way to a full row
  // without the panel being rebuilt by the test.
  TouchDensity::shared().setFinger(true);
  settle();
  EXPECT_FALSE(child(p.view.get(), "allAlerts"));
  ASSERT_TRUE(child(p.view.get(), "allAlertsRow"));
  // The row is there without events too.
  m.setEvents({});
  settle();
  EXPECT_TRUE(child(p.view.get(), "allAlertsRow"));
  EXPECT_TRUE(child(p.view.get(), "watch"));
  // Strip verbs and the gear take finger targets, the verbs' text at their leading edge.
  for (const char* name : {"open", "refresh", "quit"}) {
    auto* verb = child<StripVerb>(p.view.get(), name);
    ASSERT_TRUE(verb);
    EXPECT_GE(verb->width(), 44);
    EXPECT_GE(verb->height(), 44);
    // The wider target must not push the text inwards, so its box still starts at x = 0.
    EXPECT_EQ(verb->labelBox().left(), 0);
  }
  QWidget* gear = child(p.view.get(), "settingsGear");
  EXPECT_GE(gear->width(), 44);
  EXPECT_EQ(gear->accessibleName(), "Settings");
  TouchDensity::shared().setFinger(false);
  settle();
  // Going back to the pointer must shrink the verbs again, so the swap works in both directions on
  // a live panel.
  EXPECT_LT(child(p.view.get(), "refresh")->height(), 44);
}

TEST_F(PanelTest, FooterAndStrip) {
  AppModel m(true);
  Panel p(m);
  auto* updated = child<Text>(p.view.get(), "updated");
  ASSERT_TRUE(updated);
  // Dereferences lastRefresh, so the sample model must have a refresh time from the start.
  EXPECT_EQ(updated->text(), "\u00B7 updated " + Dates::clock(*m.lastRefresh()));
  EXPECT_TRUE(texts(p.view.get()).contains("Tidewick " + AppInfo::version()));
  EXPECT_TRUE(texts(p.view.get()).contains("Quorvane Studios"));
  m.setErrorText(QString("The server answered 500."));
  settle();
  EXPECT_FALSE(child(p.view.get(), "updated")) << "with an error the time is left out";
  EXPECT_EQ(child<Text>(p.view.get(), "errorText")->text(), "The server answered 500.");
  auto* refresh = child<StripVerb>(p.view.get(), "refresh");
  EXPECT_EQ(refresh->title(), "Refresh");
  EXPECT_EQ(refresh->help(), "Refresh packages and alerts  Ctrl+R");
  EXPECT_EQ(child<StripVerb>(p.view.get(), "quit")->help(), "Quit Tidewick  Ctrl+Q");
  EXPECT_EQ(child(p.view.get(), "settingsGear")->toolTip(), "Settings  Ctrl+,");
  EXPECT_TRUE(child(p.view.get(), "sampleBanner"));
}

// An alert's page that no browser takes, at once or once asked: the panel stays open and says
// so beside the row pressed; it closed as the browser was asked, and the failure went unsaid.
TEST_F(PanelTest, AnAlertPageThatCannotOpenIsSaidBesideItsRow) {
  // An empty function sets the fixture's recorder aside so the link takes its real route into
  // NoBrowser. It is destroyed before the fixture's own override, which keeps the restores in
  // order.
  const platform::ScopedOverride<std::function<void(const QUrl&)>> real{Links::openerHook(), {}};
  AppModel m(true);
  m.setEvents({event("e1", QDateTime::currentDateTime(), QString("a1"))});
  // The two rounds differ in what is tried: with false no browser is asked, with true one is asked
  // and fails. The asked() count of 0 or 1 at the end confirms which route ran.
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(NoBrowser::name(failing));
    const NoBrowser session(failing);
    Panel p(m);
    p.view->resize(p.view->fittingSize());
    settle();
    auto* row = child<QuietButton>(p.view.get(), "event");
    ASSERT_TRUE(row);
    row->click();
    // The failure may be reported after click() has returned, so wait for the note instead of
    // reading it at once.
    EXPECT_TRUE(spinUntil([&] { return !saidBeside(row).isEmpty(); })) << p.log.join(", ").toStdString();
    EXPECT_EQ(saidBeside(row), Links::cannotOpenText());
    EXPECT_EQ(p.log, QStringList()) << "the panel closed";
    EXPECT_EQ(session.asked().size(), failing ? 1 : 0);
  }
}

// Walks through the panel's ways out and checks that "close" is logged before the window is asked
// for. Opening the composer is the exception, as it stays in the panel.
TEST_F(PanelTest, EveryNavigationClosesFirst) {
  AppModel m(true);
  const QDateTime now = QDateTime::currentDateTime();
  m.setEvents({event("e1", now, QString("a1")), event("e2", now), event("e3", now, QString("a#b")),
               event("e4", now, QString("x?y=javascript:alert(1)"))});
  Panel p(m);
  // Clears both records first, so each check sees one click. The cast is unchecked, so what is
  // passed must really be a QuietButton. A failed ASSERT leaves the lambda, not the test, which
  // then goes on to the checks after it.
  auto click = [&](QWidget* w) {
    p.log.clear();
    opened.clear();
    ASSERT_TRUE(w);
    static_cast<QuietButton*>(w)->click();
  };
  const QString origin = APIClient::webOrigin().toString();
  click(child(p.view.get(), "Arriving today")->findChildren<HoverRow*>().first());
  EXPECT_EQ(p.log, QStringList({"close", "window:packages"}));
  click(child(p.view.get(), "allAlerts"));
  EXPECT_EQ(p.log, QStringList({"close", "window:alerts"}));
  const auto events = children<QuietButton>(p.view.get(), "event");
  click(events[0]);
  EXPECT_EQ(p.log, QStringList({"close"}));
  // The alert id goes in the fragment, after "#/alert/".
  EXPECT_EQ(opened, QList<QUrl>({QUrl(origin + "/app/#/alert/a1")}));
  // This event has no alertID, so there is no page to open and the Alerts window opens instead.
  click(events[1]);
  EXPECT_EQ(p.log, QStringList({"close", "window:alerts"}));
  // Ids that could leave the page: the address stays under the origin, or the window opens.
  for (int i : {2, 3}) {
    click(events[i]);
    ASSERT_EQ(p.log.first(), "close");
    // This loop checks nothing when no page was opened; the expectation after it makes sure that
    // one page or the Alerts window did come up.
    for (const QUrl& u : opened) {
      EXPECT_EQ(u.scheme(), "https");
      EXPECT_EQ(u.host(), APIClient::webOrigin().host());
      EXPECT_EQ(u.path(), "/app/");
    }
    EXPECT_TRUE(opened.size() == 1 || p.log == QStringList({"close", "window:alerts"}));
  }
  click(child(p.view.get(), "open"));
  EXPECT_EQ(p.log, QStringList({"close", "window:today"}));
  click(child(p.view.get(), "settingsGear"));
  EXPECT_EQ(p.log, QStringList({"close", "window:settings"}));
  click(child(p.view.get(), "newAlert"));
  EXPECT_TRUE(p.log.isEmpty()) << "the composer opens in place";
  EXPECT_TRUE(p.view->composing());

  // Only a review that is on the way: the placeholder leads to Packages.
  Review onTheWay;
  // Today, late and arrived stay empty, so no section is left to show and the placeholder takes
  // their place.
  onTheWay.onTheWay = many(5);
  m.setReview(onTheWay);
  settle();
  auto* placeholder = child(p.view.get(), "placeholder");
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(texts(placeholder).contains("5 on the way, nothing due today"));
  click(placeholder);
  EXPECT_EQ(p.log, QStringList({"close", "window:packages"}));
}

TEST_F(PanelTest, SignedOutOffersTheWayIn) {
  ModelHarness h;
  AppModel* live = h.makeModel();
  {
    // The inner scope destroys this panel right after the click, which is what the wait below
    // depends on.
    Panel p(*live);
    EXPECT_EQ(child<Text>(p.view.get(), "heroLine")->text(), "Alerts for anything");
    EXPECT_TRUE(texts(p.view.get()).contains("GET STARTED"));
    auto* sign = child<Pill>(p.view.get(), "signIn");
    ASSERT_TRUE(sign);
    EXPECT_EQ(sign->title(), "Sign in");
    sign->click();
    EXPECT_EQ(p.log, QStringList({"close", "window:settings"}));
    QCoro::waitFor(live->checkSignInMethods());
    settle();
    // Looked up again, because the pointer from before the update may no longer be the button on
    // show.
    sign = child<Pill>(p.view.get(), "signIn");
    EXPECT_EQ(sign->title(), "Continue with Quorvane");
    p.log.clear();
    sign->click();
    EXPECT_EQ(p.log, QStringList({"close", "window:settings"}));
  }
  // The panel is gone; 0.4 s later its model starts the browser sign-in all the same.
  EXPECT_TRUE(spinUntil([&] { return live->signIn().kind == AppModel::SignIn::Kind::browser; }));
  // Ends the pending sign-in before the harness is torn down.
  live->cancelSignIn();

  // A demo model's panel starts nothing.
  AppModel demo(true);
  // Sample models start signed in, so sign out first to get the button.
  demo.signOut(std::nullopt);
  Panel p(demo);
  child<Pill>(p.view.get(), "signIn")->click();
  // The condition never holds, so this runs the event loop for the full 600 ms, past the 0.4 s
  // delay after which a sign-in would have started.
  spinUntil([] { return false; }, 600);
  EXPECT_EQ(demo.signIn().kind, AppModel::SignIn::Kind::idle);
  ModelHarness::settle(*live);
}

// A composer error of several lines shows its first two from the top, the second ending in an
// ellipsis, with the whole message kept for a screen reader; nothing in the panel is cut.
TEST_F(PanelTest, ALongComposerErrorShowsItsFirstTwoLines) {
  ModelHarness h;
  AppModel* m = h.makeModel();
  ASSERT_TRUE(h.signIn(*m));
  const QString message =
      "The parser could not read this request: the page it points at asks for a sign-in first, and the service gave "
      "up after three tries. Check the address, or describe the product in other words, and try again in a minute.";
  // Clears the pinned appearance in a destructor, so it also happens when an ASSERT returns early.
  struct Unpin {
    ~Unpin() { platform::Appearance::shared().setOverride(std::nullopt); }
  } unpin;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    platform::Appearance::shared().setOverride(dark);
    // Set up again in each round, since each submit needs an error to answer it.
    h.service.script("POST", "/api/v1/parse",
                     reply(500, QJsonDocument(QJsonObject{{"error", message}}).toJson().toStdString(), 0, 1));
    Panel p(*m);
    PanelView& v = *p.view;
    v.startComposing();
    v.setDraft("Tell me when the Leica Q3 is back");
    v.submit();
    ASSERT_TRUE(ModelHarness::settle(*m));
    settle();
    // Sized after the error has arrived, because the note adds to the height the panel needs;
    // settling again lets the new size reach the children.
    v.resize(v.fittingSize());
    settle();
    auto* note = child<Text>(&v, "note");
    ASSERT_TRUE(note);
    // The label keeps the full message, and the shortening happens when it is drawn; shownLines
    // gives the lines as they appear at the current width.
    EXPECT_EQ(note->text(), message);
    const QStringList lines = note->shownLines(note->contentsRect().width());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(message.startsWith(lines[0])) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    // Exactly two lines high: with a line spacing of 18, for example, the note must be 36 pixels.
    EXPECT_EQ(note->height(), 2 * note->fontMetrics().lineSpacing());
    auto* create = child<Pill>(&v, "create");
    ASSERT_TRUE(create);
    // Both positions are mapped into the panel's coordinates, because y values relative to
    // different parents cannot be compared.
    EXPECT_LE(note->mapTo(&v, QPoint(0, 0)).y(), create->mapTo(&v, QPoint(0, 0)).y()) << "laid out from the top";
    const QStringList problems = clipping::clipped(&v);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
  }
}

// Over a window of the same ground, with no compositor's shadow, the panel keeps its edge: a
// hairline all round, the ground just inside it.
TEST_F(PanelTest, AHairlineFramesThePanel) {
  AppModel demo(true);
  struct Unpin {
    ~Unpin() { platform::Appearance::shared().setOverride(std::nullopt); }
  } unpin;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    platform::Appearance::shared().setOverride(dark);
    Panel p(demo);
    PanelView& v = *p.view;
    v.resize(v.fittingSize());
    settle();
    const QImage image = v.grab().toImage();
    const QColor ground = Color::aGround.resolve(dark);
    const QColor hairline = Ink::blend(Ink::ground.value(dark), Ink::text.value(dark), 0.10).color();
    // The middle of each side, away from the corners. Pixels count from 0, so the right and bottom
    // edges are at width - 1 and height - 1.
    for (const QPoint edge : {QPoint(v.width() / 2, 0), QPoint(0, v.height() / 2),
                              QPoint(v.width() - 1, v.height() / 2), QPoint(v.width() / 2, v.height() - 1)}) {
      const QColor seen = image.pixelColor(edge);
      // Adds up the differences over the three channels and allows 6 in all, such as 2 in each, to
      // absorb rounding in the blend.
      EXPECT_LE(std::abs(seen.red() - hairline.red()) + std::abs(seen.green() - hairline.green()) +
                    std::abs(seen.blue() - hairline.blue()),
                6)
          << edge.x() << "," << edge.y() << " " << seen.name().toStdString();
    }
    // One pixel in from the corner must be exactly the ground colour, so the frame is one pixel
    // wide.
    EXPECT_EQ(image.pixelColor(1, 1), ground);
  }
}

TEST_F(PanelTest, Composer) {
  ModelHarness h;
  AppModel* m = h.makeModel();
  ASSERT_TRUE(h.signIn(*m));
  // Signing in sends requests of its own, so the counts start from here.
  h.service.clearRequests();
  Panel p(*m);
  PanelView& v = *p.view;
  // The empty-events row also opens it.
  v.startComposing();
  settle();
  ASSERT_TRUE(v.field());
  EXPECT_TRUE(v.fieldFocused());
  EXPECT_EQ(v.field()->placeholderText(), "Tell me when the M5 Max refurb is back");

  v.setDraft("  \t ");
  // Tries both ways of submitting, the method and the Return key, as each must refuse a blank
  // draft.
  v.submit();
  QTest::keyClick(v.field(), Qt::Key_Return);
  EXPECT_FALSE(v.working());
  EXPECT_EQ(h.service.count("POST", "/api/v1/parse"), 0) << "blank sends nothing";

  // An error keeps the draft and shows the message without its mark.
  h.service.script("POST", "/api/v1/parse", reply(500, R"({"error":"The parser is down."})", 0, 1));
  v.setDraft("Tell me when the Leica Q3 is back");
  v.submit();
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  EXPECT_TRUE(v.composing());
  EXPECT_EQ(v.draft(), "Tell me when the Leica Q3 is back");
  ASSERT_TRUE(v.note());
  auto* note = child<Text>(&v, "note");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->text(), "The parser is down.");
  EXPECT_EQ(note->color().pair().light, Ink::error.light);

  // Two quick submits send one request; success folds the composer with the confirmation.
  h.service.clearRequests();
  // The delay keeps the first request in flight while Return and a second submit arrive; with an
  // instant reply the guard against duplicates would not be tested.
  h.service.setDelay(150);
  // No draft is set here: this retries the text kept after the error.
  v.submit();
  EXPECT_TRUE(v.working());
  EXPECT_EQ(child<Pill>(&v, "create")->title(), "Creating");
  QTest::keyClick(v.field(), Qt::Key_Return);
  v.submit();
  ASSERT_TRUE(ModelHarness::settle(*m));
  h.service.setDelay(0);
  settle();
  EXPECT_EQ(h.service.count("POST", "/api/v1/parse"), 1);
  EXPECT_FALSE(v.composing());
  EXPECT_TRUE(v.draft().isEmpty());
  ASSERT_TRUE(v.note());
  EXPECT_TRUE(v.note()->startsWith("Watching: "));
  EXPECT_EQ(child<Text>(&v, "note")->color().pair().light, Ink::secondary.light);
  // Opening again clears the note; Cancel clears the draft.
  child<QuietButton>(&v, "newAlert")->click();
  settle();
  EXPECT_FALSE(v.note());
  v.setDraft("half typed");
  child<Pill>(&v, "cancel")->click();
  EXPECT_FALSE(v.composing());
  EXPECT_TRUE(v.draft().isEmpty());

  // The empty-events row opens the composer with the cursor in its field and leaves the note
  // in place: only the "New alert" row clears it.
  v.startComposing();
  v.setDraft("Tell me when the Fuji X100VI is back");
  v.submit();
  ASSERT_TRUE(ModelHarness::settle(*m));
  settle();
  ASSERT_TRUE(v.note());
  // Emptying the events brings up the "watch" row that is clicked next.
  m->setEvents({});
  settle();
  auto* watch = child<QuietButton>(&v, "watch");
  ASSERT_TRUE(watch);
  watch->click();
  settle();
  EXPECT_TRUE(v.composing());
  EXPECT_TRUE(v.fieldFocused());
  ASSERT_TRUE(v.note());
  EXPECT_TRUE(v.note()->startsWith("Watching: "));
  child<Pill>(&v, "cancel")->click();

  // Closing mid-creation: the alert is still created, and nothing touches the gone panel.
  h.service.clearRequests();
  h.service.setDelay(200);
  v.startComposing();
  v.setDraft("Tell me when the Switch 2 is back");
  v.submit();
  // Destroys the panel with the request still in flight. `v` refers to it, so nothing below may
  // use `v`.
  p.view.reset();
  ASSERT_TRUE(ModelHarness::settle(*m));
  h.service.setDelay(0);
  // Creating an alert takes two requests, parse and then this one, which is sent after the panel
  // has gone.
  EXPECT_EQ(h.service.count("POST", "/api/v1/alerts"), 1);
}

TEST_F(PanelTest, RefreshIsTheModelsWork) {
  ModelHarness h;
  AppModel* m = h.makeModel();
  ASSERT_TRUE(h.signIn(*m));
  h.service.clearRequests();
  // Slows the replies so that the "Refreshing" title can be seen before the work is done.
  h.service.setDelay(100);
  {
    Panel p(*m);
    auto* refresh = child<StripVerb>(p.view.get(), "refresh");
    refresh->click();
    settle();
    EXPECT_EQ(refresh->title(), "Refreshing");
  }
  // The panel closed at once; the refresh and then the poll run to their end.
  ASSERT_TRUE(ModelHarness::settle(*m));
  h.service.setDelay(0);
  // Lower bounds, because the refresh and the poll may both ask for the same thing.
  EXPECT_GE(h.service.count("GET", "/api/v1/packages/review"), 1);
  EXPECT_GE(h.service.count("GET", "/api/v1/events?unseen=1"), 1);
}

TEST_F(PanelTest, LongAndEmptyTitlesStayOneLine) {
  AppModel m(true);
  Review r;
  r.today = {pkg("long"), pkg("rtl"), pkg("empty")};
  r.today[0].title = QString(500, QChar(u'W'));
  // Hebrew followed by Arabic, so the row is laid out with right-to-left text.
  r.today[1].title = QString::fromUtf8(
      "\u05D7\u05D1\u05D9\u05DC\u05D4 \u05DE\u05D0\u05DE\u05D6\u05D5\u05DF \u0627\u0644\u0637\u0631\u062F");
  // A null title must still leave a row, as the count of three checks.
  r.today[2].title = QString();
  m.setReview(r);
  Panel p(m);
  const auto rows = child(p.view.get(), "Arriving today")->findChildren<HoverRow*>();
  ASSERT_EQ(rows.size(), 3);
  for (HoverRow* row : rows) EXPECT_LE(row->height(), 30) << "one line each";
  // A title of 500 wide letters must not stretch the panel beyond its fixed width.
  EXPECT_EQ(p.view->width(), PanelView::kWidth);
}

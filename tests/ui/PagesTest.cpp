/*
 * Checks the wording, colours and choices that the shell and the pages compute through static
 * functions, mostly without building a page: each test feeds in hand-made records or a table of
 * cases and compares the results. Records come from pkg, which leaves a package in transit unless
 * told otherwise, and from many, where only the length of the list counts. The tests that compare
 * colours pin the shared appearance first and lift the override afterwards, because colour tokens
 * resolve against it when they are read. The last test shows real windows instead: it hides every
 * browser through the environment, clicks a pill and measures the note that appears.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QTemporaryDir>

#include "UiKit.h"
#include "core/AppModel.h"
#include "core/Format.h"
#include "platform/Appearance.h"
#include "platform/ScopedOverride.h"
#include "ui/AlertsView.h"
#include "ui/Controls.h"
#include "ui/Links.h"
#include "ui/MainView.h"
#include "ui/PackageDetail.h"
#include "ui/PackagesView.h"
#include "ui/TodayView.h"

namespace {
using uikit::pkg;

// Ids run from 0 to n-1 and start again with each call, so two lists in one Review share ids. Use
// it where only the counts matter.
QList<Package> many(int n) {
  QList<Package> out;
  for (int i = 0; i < n; ++i) out << pkg(QString::number(i));
  return out;
}

// Each section may read only its own source: Today reads the review and Alerts the unseen count.
// The cases therefore also hand over the other source, such as 5 unseen alerts for Today without a
// review, to show that it does not leak in.
TEST(Shell, BadgeRule) {
  Review r;
  r.today = many(2);
  r.late = many(1);
  struct Case {
    TidewickSection s;
    std::optional<Review> review;
    int unseen;
    // Empty means no badge at all, which is not the same as a badge of 0.
    std::optional<int> badge;
  };
  // Today adds the packages arriving today to the late ones, 2 + 1 = 3. An empty review gives no
  // badge rather than a 0, as do zero unseen alerts.
  const Case cases[] = {
      {TidewickSection::today, r, 0, 3},
      {TidewickSection::today, Review{}, 0, std::nullopt},
      {TidewickSection::today, std::nullopt, 5, std::nullopt},
      {TidewickSection::alerts, std::nullopt, 0, std::nullopt},
      {TidewickSection::alerts, std::nullopt, 12, 12},
      {TidewickSection::packages, r, 12, std::nullopt},
      {TidewickSection::settings, r, 12, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Sidebar::badge(c.s, c.review, c.unseen), c.badge) << int(c.s);
}

// Being signed out replaces the chosen section with the sign-in page, except for settings, which
// must stay reachable without an account. The table pairs both sign-in states with the four
// sections.
TEST(Shell, PageChoice) {
  using P = MainView::Page;
  using S = TidewickSection;
  struct Case {
    bool signedIn;
    S section;
    P page;
  };
  const Case cases[] = {
      {false, S::today, P::signIn},      {false, S::packages, P::signIn},  {false, S::alerts, P::signIn},
      {false, S::settings, P::settings}, {true, S::today, P::today},       {true, S::packages, P::packages},
      {true, S::alerts, P::alerts},      {true, S::settings, P::settings},
  };
  for (const auto& c : cases) EXPECT_EQ(MainView::pageFor(c.signedIn, c.section), c.page);
  EXPECT_EQ(SidebarRow::title(S::packages), "Packages");
  EXPECT_EQ(SidebarRow::symbol(S::alerts), "bell");
}

TEST(PackagesPage, DotColourAndSubtitle) {
  // This has to come before the table below: its QColor fields turn the tokens into fixed colours
  // as the table is built, so a later override would leave the expected values in another
  // appearance.
  platform::Appearance::shared().setOverride(false);
  struct Case {
    QString status;
    QColor dot;
  };
  const Case dots[] = {
      {"exception", Color::aError},
      {"delayed", Color::aGoldFill},
      {"out_for_delivery", Color::aGoldFill},
      {"returned", Color::aMeta.withOpacity(0.6)},
      {"delivered", Color::aMeta.withOpacity(0.6)},
      {"ordered", Color::aSecondary},
  };
  for (const auto& c : dots)
    EXPECT_EQ(QColor(PackageListRow::dot(pkg("1", c.status))), c.dot) << c.status.toStdString();

  // A fixed clock keeps the subtitles independent of the day the test runs.
  const QDateTime now(QDate(2026, 12, 14), QTime(9, 0));
  Package delayed = pkg("1", "delayed");
  delayed.carrierName = "Sample Courier";
  delayed.carrier = "ups";
  // The carrier's name wins over its code: with both set, "ups" does not show as UPS.
  EXPECT_EQ(PackageListRow::subtitle(delayed, now), QString::fromUtf8("Sample Courier \u00B7 Delayed"));
  Package coded = pkg("2", "in_transit");
  coded.carrier = "ups";
  coded.eta = "2026-12-14T18:00:00Z";
  // Without a name the code supplies the carrier's label. The second half is taken from whenLine
  // with the same clock, so this checks how the parts are joined and leaves the wording of the
  // time to whenLine.
  EXPECT_EQ(PackageListRow::subtitle(coded, now), QString::fromUtf8("UPS \u00B7 ") + coded.whenLine(now));
  Package bare = pkg("3", "exception");
  // With no carrier the separator goes too, leaving the status text alone.
  EXPECT_EQ(PackageListRow::subtitle(bare, now), "Needs attention");
  // The appearance is shared by the whole process, so an override left in place would reach the
  // tests that run after this one.
  platform::Appearance::shared().setOverride(std::nullopt);

  EXPECT_EQ(PackagesView::countText(1), "1 package");
  // Zero takes the plural; only 1 is singular.
  EXPECT_EQ(PackagesView::countText(0), "0 packages");
  EXPECT_EQ(PackagesView::emptyText("active"),
            "Paste a tracking number or an order email above to add your first package.");
  EXPECT_EQ(PackagesView::emptyText("all"), "No packages here yet.");
}

TEST(PackagesPage, MenuItemsByStatusAndOnlyWebLinks) {
  AppModel model(true);
  // Collects the titles in menu order, so the comparisons below fix the order as well as the
  // choice of items.
  auto titles = [&](const Package& p) {
    QStringList t;
    for (const auto& a : packageActions(model, p)) t << a.title;
    return t;
  };
  // A status hides the verb that would lead to it: a received package cannot be marked received
  // and an archived one cannot be archived, while one in transit offers both.
  Package p = pkg("1", "received");
  p.trackingURL = "https://track.example.com/1Z999";
  EXPECT_EQ(titles(p), QStringList({"Track on carrier site", "Archive"}));
  p.status = "archived";
  EXPECT_EQ(titles(p), QStringList({"Track on carrier site", "Mark received"}));
  p.status = "in_transit";
  EXPECT_EQ(titles(p), QStringList({"Track on carrier site", "Mark received", "Archive"}));
  p.trackingURL = "http://track.example.com/1Z999";
  EXPECT_EQ(titles(p), QStringList({"Track on carrier site", "Mark received", "Archive"}))
      << "plain http is a web page too";
  // Only web addresses are offered.
  for (const char* bad :
       {"not a url", "file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/x", "https://"}) {
    p.trackingURL = QString::fromLatin1(bad);
    EXPECT_EQ(titles(p), QStringList({"Mark received", "Archive"})) << bad;
  }
  // The link opens the package's address and nothing else.
  QList<QUrl> opened;
  // Stands in for the real opener until the end of the test, recording addresses instead of
  // starting a browser.
  platform::ScopedOverride opener(Links::openerHook(), [&](const QUrl& u) { opened << u; });
  p.trackingURL = "https://track.example.com/1Z999";
  // The link is the front item only because a web address was put back just above. With the loop's
  // last value the front item would be "Mark received", and running it would act on the model.
  packageActions(model, p).front().run();
  EXPECT_EQ(opened, QList<QUrl>({QUrl("https://track.example.com/1Z999")}));
  EXPECT_FALSE(Links::open("file:///etc/passwd"));
  // Still 1: the file address was refused before it reached the opener.
  EXPECT_EQ(opened.size(), 1);
}

TEST(PackageDetailRows, PresentOnlyWhenKnown) {
  Package p = pkg("1", "in_transit");
  // Neither merchant nor order number is known yet; the steps below add one at a time, and the
  // separator appears only once both are there.
  EXPECT_EQ(PackageDetail::subtitle(p), "");
  p.orderNumber = "4471";
  EXPECT_EQ(PackageDetail::subtitle(p), "Order 4471");
  p.merchant = "Lumen";
  EXPECT_EQ(PackageDetail::subtitle(p), QString::fromUtf8("Lumen \u00B7 Order 4471"));

  // A last update that merely repeats the status name adds nothing to the page, so it gives no
  // note.
  p.lastUpdate = p.statusName();
  EXPECT_FALSE(PackageDetail::carrierNote(p));
  p.lastUpdate = "Departed facility";
  EXPECT_EQ(PackageDetail::carrierNote(p), "Departed facility");

  p.eta = "2026-12-16T10:00:00-05:00";
  // Text that is not a date makes no row, so the single row expected below comes from eta.
  p.returnBy = "next week";
  auto rows = PackageDetail::statusRows(p);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].first, "Expected");
  EXPECT_EQ(rows[0].second, Dates::weekdayDay(QDate(2026, 12, 16)));
  // Delivery adds a second row after "Expected" instead of replacing it, and shows the time as
  // well as the day.
  p.deliveredAt = QDateTime(QDate(2026, 12, 15), QTime(15, 0));
  rows = PackageDetail::statusRows(p);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].second, Dates::weekdayDay(*p.deliveredAt) + ", " + Dates::clock(*p.deliveredAt));

  // No carrier, total or items are set, so there are no rows at all rather than rows with blank
  // values.
  EXPECT_TRUE(PackageDetail::shipmentRows(pkg("2")).empty());
  Package s = pkg("3");
  s.carrier = "ups";
  s.items = QStringList{"Lamp", "Cable", "Bulb"};
  s.total = 42.5;
  auto ship = PackageDetail::shipmentRows(s);
  // The size is asserted before indexing, since reading past the end of a vector is undefined. The
  // order is carrier, total, items.
  ASSERT_EQ(ship.size(), 3u);
  EXPECT_EQ(ship[0], std::make_pair(QString("Carrier"), QString("UPS")));
  EXPECT_EQ(ship[1].second, Money::format(42.5));
  EXPECT_EQ(ship[2].second, "Lamp, Cable, Bulb");
  s.carrierName = "United Parcel";
  EXPECT_EQ(PackageDetail::shipmentRows(s)[0].second, "United Parcel");
}

TEST(TodayPage, HeadlineAndCardsByReviewShape) {
  const QString fallback = "Your daily package review and the alerts that fired";
  EXPECT_EQ(TodayView::headline(std::nullopt), fallback);
  Review r;
  // A review with nothing in it reads the same as no review.
  EXPECT_EQ(TodayView::headline(r), fallback);
  r.late = many(1);
  r.arrived = many(2);
  // Empty lists are left out, so no "0 arriving today" appears. The next headline clears late and
  // fills three other lists to show the order of the parts.
  EXPECT_EQ(TodayView::headline(r), QString::fromUtf8("1 late \u00B7 2 arrived"));
  r.today = many(2);
  r.late.clear();
  r.arrived = many(3);
  r.onTheWay = many(4);
  EXPECT_EQ(TodayView::headline(r), QString::fromUtf8("2 arriving today \u00B7 3 arrived \u00B7 4 on the way"));

  // These four cards are present even without a review. The other review cards appear only when
  // their list has entries, and "Fired alerts" stays last.
  const QStringList base = {"Arriving today", "Late", "Arrived", "On the way"};
  EXPECT_EQ(TodayView::cardTitles(std::nullopt), base + QStringList({"Fired alerts"}));
  Review shaped;
  shaped.quiet = many(1);
  EXPECT_EQ(TodayView::cardTitles(shaped), base + QStringList({"No news in a while", "Fired alerts"}));
  shaped.returnsClosing = many(1);
  shaped.bought = many(2);
  // The order of the cards is fixed: quiet was filled first, yet its card comes after the two
  // added here.
  EXPECT_EQ(TodayView::cardTitles(shaped),
            base + QStringList({"Return windows closing", "Also bought", "No news in a while", "Fired alerts"}));

  Package ret = pkg("1");
  ret.returnBy = "2026-12-20 17:00";
  EXPECT_EQ(TodayView::returnText(ret), "by " + Dates::weekdayDay(QDate(2026, 12, 20)));
  ret.returnBy = "soon";
  // A date that cannot be read gives empty text rather than showing the raw words.
  EXPECT_EQ(TodayView::returnText(ret), "");

  Package line = pkg("2", "in_transit");
  line.carrier = "dhl";
  EXPECT_EQ(PackageLine::secondLine(line), "DHL");
  line.merchant = "Lumen";
  line.carrierName = "DHL Express";
  EXPECT_EQ(PackageLine::secondLine(line), QString::fromUtf8("Lumen \u00B7 DHL Express"));
  EXPECT_EQ(PackageLine::secondLine(pkg("3")), "");
  // Pinned to dark so the colours can be compared with the dark half of each palette pair.
  platform::Appearance::shared().setOverride(true);
  EXPECT_EQ(QColor(PackageLine::trailingColor(pkg("4", "exception"))), Ink::error.dark.color());
  EXPECT_EQ(QColor(PackageLine::trailingColor(pkg("4", "delayed"))), Ink::gold.dark.color());
  EXPECT_EQ(QColor(PackageLine::trailingColor(pkg("4", "in_transit"))), Ink::secondary.dark.color());
  platform::Appearance::shared().setOverride(std::nullopt);
}

TEST(AlertsPage, VerbsByStatus) {
  Alert a;
  a.id = "a1";
  struct Case {
    QString status;
    QStringList pills;
    QStringList menu;
  };
  // The menu is the link to the site followed by the same verbs as the pills. An archived alert
  // can be checked but neither paused nor resumed.
  const Case cases[] = {
      {"active", {"Check now", "Pause"}, {"Open on example.org", "Check now", "Pause"}},
      {"paused", {"Check now", "Resume"}, {"Open on example.org", "Check now", "Resume"}},
      {"archived", {"Check now"}, {"Open on example.org", "Check now"}},
  };
  for (const auto& c : cases) {
    a.status = c.status;
    QStringList pills;
    for (const auto& v : AlertsView::verbs(a, {})) pills << v.title;
    EXPECT_EQ(pills, c.pills) << c.status.toStdString();
    EXPECT_EQ(AlertsView::menuTitles(a, "example.org"), c.menu);
  }
  // The loop left the status at "archived". Busy keys are the alert's id joined to the verb, so
  // "a1check" relabels the check pill and "a1pause" leaves it alone.
  a.status = "active";
  EXPECT_EQ(AlertsView::verbs(a, {"a1check"}).front().title, "Checking");
  EXPECT_EQ(AlertsView::verbs(a, {"a1pause"}).front().title, "Check now");

  const QDateTime now = QDateTime::currentDateTime();
  EXPECT_EQ(AlertsView::lastCheckText(a, now), "Not yet");
  EXPECT_EQ(AlertsView::nextText(a, now), "Soon");
  a.status = "paused";
  a.nextCheck = now.addSecs(600);
  // Being paused outweighs a next check that is set 600 seconds ahead.
  EXPECT_EQ(AlertsView::nextText(a, now), "Stopped");
  EXPECT_EQ(AlertsView::countText(1), "1 alert");
  EXPECT_EQ(AlertsView::countText(12), "12 alerts");
  EXPECT_EQ(Links::alertPage("a1")->toString(), Links::webOrigin() + "/app/#/alert/a1");
}

}  // namespace

namespace {
// An environment variable set for the life of the object, then put back as it was.
class ScopedEnv {
 public:
  // Whether the variable exists, and its old value, must both be read before qputenv overwrites
  // them.
  ScopedEnv(const char* name, const QString& value) : name_(name), had_(qEnvironmentVariableIsSet(name)) {
    before_ = qgetenv(name);
    qputenv(name, value.toUtf8());
  }
  ~ScopedEnv() {
    // qgetenv returns an empty array both for an unset variable and for an empty one, so had_
    // decides between putting back an empty value and removing the variable.
    if (had_) qputenv(name_, before_);
    else qunsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  bool had_;
  QByteArray before_;
};
}  // namespace

// A page pressed open where no browser takes it: the window says so beside the control pressed,
// the whole sentence inside the window and clear of the control wherever the control sits. One sentence a window: a
// second press replaces the first.
TEST(LinkThatCannotOpen, IsSaidBesideThePressedControlWholeInTheWindow) {
  // Declared before the environment guards so that it is destroyed after them: the variables are
  // put back before the directories they point to are removed.
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid() && QDir().mkpath(home.path() + "/data") && QDir().mkpath(home.path() + "/system"));
  // No application declares web addresses, and $BROWSER names nothing that runs.
  const ScopedEnv noBrowser("BROWSER", "tidewick-test-no-such-browser"),
      noEntries("XDG_DATA_DIRS", home.path() + "/system"), noOwn("XDG_DATA_HOME", home.path() + "/data");
  const QString sentence = "Your browser could not open. Set a default web browser, then try again.";
  struct Row {
    const char* what;
    QSize window;
    QPoint pill;  // the pill's top-left corner
  };
  // The pill at (560, 440) leaves 80 by 40 points to the window's corner, and the one at (20, 100)
  // leaves 40 below its top edge, so a note placed by one fixed offset would run outside. The
  // 220-point window forces the sentence to wrap.
  const Row rows[] = {
      {"at the top", {640, 480}, {20, 20}},
      {"in the bottom right corner", {640, 480}, {560, 440}},
      {"in a window narrower than the sentence", {220, 300}, {10, 140}},
      {"low in a window with no room below", {640, 140}, {20, 100}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QWidget window;
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.resize(row.window);
    // Starts true, so finding it false later proves that the click ran the handler and that the
    // opening was refused.
    bool opened = true;
    auto* pill = new Pill(
        "Open", false, [&] { opened = Links::open("https://example.com/app/"); }, &window);
    pill->move(row.pill);
    window.show();
    for (int i = 0; i < 2; ++i) pill->click();
    // Also delivers deferred deletions, so a note replaced by the second press is not still
    // counted below.
    uikit::settle();
    EXPECT_FALSE(opened);
    // Only direct children count: the note must belong to the window, which also puts its geometry
    // and the pill's in the same coordinates for the checks below.
    const auto notes = window.findChildren<QWidget*>("linkNote", Qt::FindDirectChildrenOnly);
    ASSERT_EQ(notes.size(), 1) << "a note for each press, or none";
    QWidget* note = notes.front();
    EXPECT_TRUE(note->isVisible());
    QStringList said;
    for (const QLabel* l : note->findChildren<QLabel*>()) said << l->text();
    EXPECT_EQ(said, QStringList{sentence});
    EXPECT_TRUE(window.rect().contains(note->geometry()))
        << "the note at " << note->x() << "," << note->y() << " " << note->width() << "x" << note->height();
    // heightForWidth is the height the wrapped text needs at the label's actual width; a smaller
    // label would lose lines.
    for (QLabel* l : note->findChildren<QLabel*>())
      EXPECT_GE(l->height(), l->heightForWidth(l->width())) << "the sentence is cut";
    EXPECT_FALSE(note->geometry().intersects(pill->geometry())) << "the note covers the pill";
  }
}

/*
 * Checks the notices the application builds for sign-in, refreshes and alert checks: their
 * wording, tone and id, and the page a click opens. The built notices then go to a card for its
 * accessible name, to the shared rules beside a decoy that has to break some of them, and to PNG
 * files in a temporary folder. The adopt test changes settings that KXNotice holds for the whole
 * process, so it sets them again at its end.
 */
#include <QAccessible>
#include <QDir>
#include <QImageReader>
#include <QJsonObject>
#include <QTemporaryDir>
#include <functional>

#include "KXNoticeKit/KXNoticeCard.h"
#include "KXNoticeKit/KXNoticeClock.h"
#include "KXNoticeKit/KXNoticeText.h"
#include "KXNoticeKit/checks/KXNoticeChecks.h"
#include "KitFixture.h"
#include "notices/Notices.h"
#include "notices/checks/NoticesChecks.h"
#include "ui/Theme.h"

namespace {
// Dereferences the result without a check, so pass only objects that Alert::from accepts.
Alert alert(const QJsonObject& o) { return *Alert::from(o); }
// Clipped text ends in these two characters, and both count towards its length.
const QString kEllipsisStop = QString::fromUtf8("\u2026.");
}  // namespace

TEST(AppNotices, BuildersSayWhatHappened) {
  const KXNoticeContent anon = Notices::signedIn("");
  EXPECT_EQ(
      anon.body,
      "Watching every alert and package for your account. New alerts land here and in your desktop's notifications.");
  EXPECT_EQ(anon.id, std::optional<QString>("signin"));
  EXPECT_EQ(anon.tone, KXNoticeTone::positive);

  struct Case {
    int fired, watching, onTheWay;
    QString title, body;
  } refreshes[] = {
      {1, 1, 1, "1 alert fired",
       "1 alert watching, 1 package on the way. Each one is in your desktop's notifications."},
      {0, 0, 0, "Up to date", "0 alerts watching, 0 packages on the way. Nothing new fired since your last look."},
      {-3, 12, 3, "Up to date", "12 alerts watching, 3 packages on the way. Nothing new fired since your last look."},
      {2, 12, 3, "2 alerts fired",
       "12 alerts watching, 3 packages on the way. Each one is in your desktop's notifications."},
  };
  // A count of 1 takes the singular and 0 the plural. A negative fired count reads like 0: -3
  // gives "Up to date", not "-3 alerts fired".
  for (const auto& k : refreshes) {
    const KXNoticeContent c = Notices::refreshed(k.fired, k.watching, k.onTheWay);
    EXPECT_EQ(c.title, k.title);
    EXPECT_EQ(c.body, k.body);
    EXPECT_EQ(c.id, std::optional<QString>("refresh"));
    EXPECT_FALSE(c.isSticky());
  }

  const QString host = Notices::host();
  EXPECT_FALSE(host.isEmpty());
  EXPECT_EQ(Notices::refreshFailed("Bad gateway.").body, host + " said: Bad gateway.");
  EXPECT_EQ(Notices::refreshFailed("Are you online?").body, host + " said: Are you online?");
  // The newline is trimmed before the ending is looked at. A full stop or question mark is kept as
  // the ending, while "Down!" gets a stop added.
  EXPECT_EQ(Notices::refreshFailed("Down!\n").body, host + " said: Down!.");
  // The limit of 150 covers the whole body: the host, " said: ", the part of the reason that fits,
  // and the closing ellipsis and stop.
  const KXNoticeContent longFail = Notices::refreshFailed(QString("x").repeated(200));
  EXPECT_EQ(KXNoticeText::characters(longFail.body), 150);
  EXPECT_TRUE(longFail.body.endsWith(kEllipsisStop));
  EXPECT_EQ(longFail.tone, KXNoticeTone::caution);
  EXPECT_TRUE(Notices::rules()[2].holds(longFail));
}

TEST(AppNotices, ChecksOfOneAlertShareAnIdAndClipTitles) {
  // 38 characters is the longest title that stays whole. With 39, the first 36 are kept and the
  // ellipsis and stop bring it back to 38.
  const Alert plain = alert({{"id", "7"}, {"title", QString(38, 'a')}, {"last_value", QJsonObject{{"met", false}}}});
  const Alert longer = alert(
      {{"id", "8"}, {"title", QString(39, 'b')}, {"last_value", QJsonObject{{"available", true}, {"met", true}}}});
  EXPECT_EQ(Notices::checking(plain).title, QString(38, 'a'));
  EXPECT_EQ(Notices::checking(longer).title, QString(36, 'b') + kEllipsisStop);
  // The id is "check-" plus the alert's own id, and checkFailed gives the same one below, so the
  // start of a check and its failure belong to one notice.
  EXPECT_EQ(Notices::checking(plain).id, std::optional<QString>("check-7"));
  EXPECT_EQ(Notices::checked(plain).body, "Checked just now: Not yet. Still watching.");
  EXPECT_EQ(Notices::checked(plain).tone, KXNoticeTone::neutral);
  EXPECT_EQ(Notices::checked(longer).body, "Checked just now: In stock. Your condition is met.");
  EXPECT_EQ(Notices::checked(longer).tone, KXNoticeTone::positive);
  // With an error stored, the body reports it and the tone turns to caution, with no word on
  // whether the condition is met.
  const Alert broken = alert({{"id", "9"}, {"title", "T"}, {"last_error", "timeout"}});
  EXPECT_EQ(Notices::checked(broken).body, "The check hit a problem: timeout.");
  EXPECT_EQ(Notices::checked(broken).tone, KXNoticeTone::caution);
  EXPECT_EQ(Notices::checkFailed(plain, "Server said no?").body, "The check did not run: Server said no?");
  EXPECT_EQ(Notices::checkFailed(plain, "x").id, std::optional<QString>("check-7"));
}

// A check's card shows the alert's title clipped to fit; a reader hears it whole, first, on every
// card of the check.
TEST(AppNotices, AChecksCardIsHeardWithTheWholeTitle) {
  // This title has 39 characters, one more than fits, so its card shows a clipped form; the one
  // below has exactly 38 and is shown whole. The loop expects the full title to be heard for both.
  const QString whole = "Sample: MacBook Pro 14-inch refurbished";
  const QString fits(38, 'a');
  struct Case {
    const char* what;
    std::function<KXNoticeContent(const Alert&)> make;
  };
  const std::vector<Case> cases = {
      {"checking", [](const Alert& a) { return Notices::checking(a); }},
      {"checked", [](const Alert& a) { return Notices::checked(a); }},
      {"checked with an error",
       [](Alert a) {
         // The alert arrives by value, so the error is set on this lambda's own copy.
         a.lastError = "timeout";
         return Notices::checked(a);
       }},
      {"check failed", [](const Alert& a) { return Notices::checkFailed(a, "offline"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const QString& title : {whole, fits}) {
      const KXNoticeContent c = k.make(alert({{"id", "8"}, {"title", title}}));
      EXPECT_EQ(c.title, Notices::titleClip(title));
      KXNoticeCard card(c, KXNoticeTheme::system(), std::make_shared<KXNoticeClock>(6.5, true));
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&card);
      ASSERT_TRUE(a);
      const QString heard = a->text(QAccessible::Name);
      // For the longer title c.title is already cut, so a name made from c.title alone would fail
      // here. The full title has to travel with the notice separately.
      EXPECT_TRUE(heard.startsWith(title + ". ")) << heard.toStdString();
      EXPECT_TRUE(heard.endsWith(c.bodyText().plain())) << heard.toStdString();
    }
  }
}

TEST(AppNotices, RulesDecoyAndSamplesThroughTheSharedGate) {
  const auto& rules = Notices::rules();
  // The rules are read by position below and in other tests, so their order matters as well as
  // their number. The assert stops the test before an index could run past the end.
  ASSERT_EQ(rules.size(), 3u);
  const KXNoticeContent& decoy = Notices::decoy();
  EXPECT_FALSE(rules[0].holds(decoy));
  EXPECT_TRUE(rules[1].holds(decoy));
  EXPECT_FALSE(rules[2].holds(decoy));
  // The decoy passes rules[1], so another notice has to show that this rule can fail as well: one
  // with the refresh id and a body that gives no counts.
  KXNoticeContent silentRefresh("Done", "All refreshed.");
  silentRefresh.id = "refresh";
  EXPECT_FALSE(rules[1].holds(silentRefresh));

  const auto cases = Notices::cases();
  QStringList names;
  for (const auto& [name, c] : cases) {
    names << name;
    for (const auto& r : rules) EXPECT_TRUE(r.holds(c)) << name.toStdString() << ": " << r.name.toStdString();
  }
  // The list is compared in order, so a sample that is added, renamed or moved has to be changed
  // here too.
  EXPECT_EQ(names, (QStringList{"signed-in", "refreshing", "refreshed", "refreshed-fired", "refresh-failed", "checking",
                                "checked", "checked-met", "checked-error"}));
  const QStringList failures = KXNotice::selftestFailures(cases, decoy, rules);
  EXPECT_TRUE(failures.isEmpty()) << failures.join("\n").toStdString();
}

TEST(AppNotices, SelfTestRowsPassAndCanFail) {
  const selftest::Rows rows = Notices::selfTestRows();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
  // The 9 agrees with the nine sample names expected in the test above. Names are compared
  // exactly, down to the space at the end.
  EXPECT_EQ(rows[0].name, "notice cards: 9 cards pass the shared gate ");
  EXPECT_EQ(rows[3].name, "notice cards control: a tone against itself fails the hue gap");

  // The same gate over the decoy as a sample goes red and says why.
  const QStringList red = KXNotice::selftestFailures({{"decoy", Notices::decoy()}}, Notices::decoy(), Notices::rules());
  EXPECT_TRUE(red.contains("decoy: breaks rule 'the body ends a sentence'")) << red.join("\n").toStdString();
}

TEST_F(KitTest, AdoptSetsThemeKeyAndAClickOpensTheCardsPage) {
  Notices::adopt([] { return std::optional<QRectF>(QRectF(10, 10, 20, 20)); });
  EXPECT_EQ(KXNotice::placementKey(), std::optional<QString>("TidewickNoticePlacement"));
  EXPECT_EQ(KXNotice::menuBarAnchor()(), std::optional<QRectF>(QRectF(10, 10, 20, 20)));
  EXPECT_EQ(KXNotice::theme()(true).card, Ink::card.dark.color());
  // The sign-in notice leads to today. A refresh leads to alerts, and so does a notice without an
  // id, which makes alerts the answer when there is nothing to go by.
  EXPECT_EQ(Notices::opens(Notices::signedIn("a@b.c")), TidewickSection::today);
  EXPECT_EQ(Notices::opens(Notices::refreshed(1, 1, 1)), TidewickSection::alerts);
  EXPECT_EQ(Notices::opens(KXNoticeContent("No id", "b.")), TidewickSection::alerts);
  // These settings outlive the test, and later tests in the same process would see the
  // application's values. The checks above are all EXPECTs, which carry on after a failure, so
  // these lines are still reached.
  KXNotice::placementKey() = QStringLiteral("KXNotice.placement");
  KXNotice::menuBarAnchor() = nullptr;
  KXNotice::theme() = [](bool) { return KXNoticeTheme::system(); };
}

TEST(AppNotices, ThemeTakesFixedPaletteValues) {
  const KXNoticeTheme light = Notices::theme(false), dark = Notices::theme(true);
  EXPECT_EQ(light.ink, Ink::text.light.color());
  EXPECT_EQ(dark.ink3, Ink::meta.dark.color());
  EXPECT_EQ(light.positive, Ink::gold.light.color());
  EXPECT_EQ(dark.caution, Ink::caution.dark.color());
  EXPECT_EQ(light.negative, Ink::error.light.color());
  // QColor rounds the alpha it stores, so the value read back is compared with a tolerance.
  EXPECT_NEAR(dark.line.alphaF(), 0.12, 0.01);
  EXPECT_NEAR(light.keycap.alphaF(), 0.28, 0.01);
  EXPECT_EQ(light.cornerRadius, 13);
}

TEST(AppNotices, ShotsWriteTwoThemesOfEverySample) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/shots%1";  // a folder name with a placeholder in it
  const auto [ok, report] = Notices::writeShots(folder);
  EXPECT_TRUE(ok) << report.toStdString();
  // The %1 in the folder name has to come through untouched. A QString::arg call made after the
  // folder was put in would take it for a placeholder and replace it.
  EXPECT_EQ(report, "notice shots: 18 PNGs in " + folder + " (2 themes x 9 notices)");
  const QStringList files = QDir(folder).entryList({"*.png"}, QDir::Files, QDir::Name);
  ASSERT_EQ(files.size(), 18);
  EXPECT_TRUE(files.contains("notice-dark-checked-met.png"));
  for (const QString& f : files) {
    // 776 is 2 x (344 + 44): a card 344 wide with 44 of padding in all, drawn at double scale. The
    // height is checked the same way, against 2 x (44 + 60) = 208.
    const QSize s = QImageReader(folder + "/" + f).size();
    EXPECT_EQ(s.width(), 776) << f.toStdString();
    EXPECT_GT(s.height(), 2 * (44 + 60)) << f.toStdString();
  }
  const QImage dark(folder + "/notice-dark-refreshed.png");
  EXPECT_EQ(dark.pixelColor(4, 4), Ink::ground.dark.color()) << "the ground fills the padding";

  // No samples is a success with nothing written; the report still counts the two themes.
  const auto [emptyOk, emptyReport] = KXNotice::writeShots(
      {}, {{"a", Notices::theme(false), Qt::white, false}, {"b", Notices::theme(true), Qt::black, true}},
      folder + "/none");
  EXPECT_TRUE(emptyOk);
  EXPECT_EQ(emptyReport, "notice shots: 0 PNGs in " + folder + "/none (2 themes x 0 notices)");
}

TEST(AppNotices, ShotsIntoAnUnwritableFolderReportEveryFile) {
  QTemporaryDir dir;
  // A plain file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the user running the tests has.
  const QString blocker = dir.path() + "/file";
  QFile f(blocker);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  const auto [ok, report] = Notices::writeShots(blocker + "/inside");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(
      report.startsWith("notice shots: 0 PNGs in " + blocker + "/inside (2 themes x 9 notices), FAILED 18:\n  "))
      << report.toStdString();
  // Each failed file gets its own indented line, and the heading checked above already ends with
  // the first of these breaks: 2 themes x 9 notices = 18.
  EXPECT_EQ(report.count("\n  "), 18);
}

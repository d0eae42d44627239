/*
 * Checks how notices written by another process are read, limited and delivered.
 * KXNotice::fromQuery turns a map of strings into bounded, filtered content; receive runs a
 * compose function on such a map and applies the rate window; listen ties a channel name to a
 * compose function and feeds it from the session bus. The NoticeQuery tests call the reader alone,
 * while ChannelTest works on the kit's detached path with a clock that the test moves.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>

#include "KXNoticeKit/KXNoticeText.h"
#include "KitFixture.h"
#include "support/Need.h"
#include "support/NumericLocale.h"
#include "support/TempHome.h"

using Query = QMap<QString, QString>;

TEST(NoticeQuery, BoundsEveryField) {
  const KXNoticeContent empty = KXNotice::fromQuery({});
  EXPECT_TRUE(empty.title.isEmpty() && empty.body.isEmpty() && empty.keysNote.isEmpty() && empty.keys.isEmpty());
  EXPECT_EQ(empty.tone, KXNoticeTone::neutral);
  EXPECT_FALSE(empty.dwell || empty.id);

  const KXNoticeContent c = KXNotice::fromQuery({{"title", QString(100, 't')},
                                                 {"body", QString(300, 'b')},
                                                 {"id", QString(70, 'i')},
                                                 {"note", QString(90, 'n')}});
  EXPECT_EQ(c.title.size(), 80);
  EXPECT_EQ(c.body.size(), 240);
  EXPECT_EQ(c.id->size(), 64);
  EXPECT_EQ(c.keysNote.size(), 60);
  EXPECT_EQ(KXNotice::fromQuery({{"id", ""}}).id, std::optional<QString>("")) << "a present key sets the id";

  // Empty parts go before the limit of three keys is applied: from a, nothing, thirty k's, c, d
  // and e come a, the k's cut to 24, and c.
  const KXNoticeContent k = KXNotice::fromQuery({{"keys", "a||" + QString(30, 'k') + "|c|d|e"}});
  EXPECT_EQ(k.keys, (QStringList{"a", QString(24, 'k'), "c"}));

  // Characters are clusters; one cluster may not carry an oversize card in with it.
  const QString flag = QString::fromUtf8("\U0001F1EC\U0001F1E7");
  // The flag is one cluster of two code points, four UTF-16 units, so the 80 flags kept make a
  // QString of size 320. Counting QChars would keep only 20.
  EXPECT_EQ(KXNotice::fromQuery({{"title", flag.repeated(100)}}).title, flag.repeated(80));
  QString heavy = "e";
  // The e and its 5000 combining accents are one cluster of 5001 units. Counted as one character
  // it would fit any limit, so size needs its own ceiling of four units per character.
  for (int i = 0; i < 5000; ++i) heavy += QChar(0x0301);
  const KXNoticeContent h = KXNotice::fromQuery({{"title", "ok " + heavy + " tail"}, {"body", heavy}});
  EXPECT_LE(h.title.size(), 80 * 4);
  EXPECT_EQ(h.title, "ok ") << "the over-long cluster and what follows it are left out";
  EXPECT_LE(h.body.size(), 240 * 4);

  KXNoticeContent neg = KXNotice::fromQuery({{"tone", "negative"}, {"title", "x"}});
  EXPECT_TRUE(neg.isSticky());
  EXPECT_EQ(KXNotice::fromQuery({{"tone", "caution"}}).tone, KXNoticeTone::caution);
  EXPECT_EQ(KXNotice::fromQuery({{"tone", "Caution"}}).tone, KXNoticeTone::neutral);
}

// A dwell is a number another process wrote, read the same whatever the person's locale: under
// de_DE or tr_TR the C library's own reading stops at the ".", and "1.5e400" read 1.
TEST(NoticeQuery, DwellIsReadStrictlyAndClampedInEveryLocale) {
  // Text that is not wholly a number gives no dwell; a number is clamped to 2 to 30, so 1 becomes
  // 2 and 45 becomes 30. Overflow goes to the end its sign points at, and nan gives 30.
  const std::vector<std::pair<QString, std::optional<double>>> cases{
      {"1", 2},
      {"45", 30},
      {"12.5", 12.5},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"soon", std::nullopt},
      {"nan", 30},
      {"inf", 30},
      {"-inf", 2},
      {"1e1", 10},
      {"+7", 7},
      {"1e999", 30},
      {"1.5e400", 30},
      {"-1.5e400", 2},
      {"1.5e-400", 2},
      {"INF", 30},
      {"12,5", std::nullopt},
  };
  for (const char* locale : {"C", "de_DE", "tr_TR"}) {
    SCOPED_TRACE(locale);
    std::optional<NumericLocale> numbers;
    if (std::string(locale) != "C") {
      numbers.emplace(locale);
      NEED(numbers->missing());
      ASSERT_EQ(NumericLocale::decimalPoint(), ",");
    }
    for (const auto& [text, want] : cases)
      EXPECT_EQ(KXNotice::fromQuery({{"dwell", text}}).dwell, want) << text.toStdString();
  }
}

// A text another process posts passes the filter of every text from outside: no direction
// control can turn the card's line around, and no control character reaches the screen.
TEST(NoticeQuery, TextsCarryNoDirectionOrControlCharacters) {
  // The four direction controls vanish, while the tab, U+0007 and U+009B turn into one space
  // apiece, hence the three spaces before "end".
  const QString hostile = QString::fromUtf8("Ti\u202Etle\u202C\u2066!\u2069\t\u0007\u009Bend");
  const KXNoticeContent c =
      KXNotice::fromQuery({{"title", hostile}, {"body", hostile}, {"note", hostile}, {"keys", hostile + "|b\u202E"}});
  const QString shown = "Title!   end";
  EXPECT_EQ(c.title, shown);
  EXPECT_EQ(c.body, shown);
  EXPECT_EQ(c.keysNote, shown);
  EXPECT_EQ(c.keys, (QStringList{shown, "b"}));
}

class ChannelTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Has to follow the base SetUp, whose reset zeroes detached and clears the channel clock. The
    // clock lambda holds this; the base TearDown drops it before the fixture is destroyed.
    ++KXNotice::detail::state().detached;
    KXNotice::setChannelClock([this] { return now; });
  }
  double now = 1000;
  static KXNotice::Compose titled() {
    return [](const Query&) { return std::optional<KXNoticeContent>(KXNoticeContent("ok", "a body line")); };
  }
};

// Posts come at 1000.1 to 1000.8 and the first six pass. At 1010.09 the first is 9.99 seconds old
// and still counts; at 1010.1 it has left the window. That last post also shows that refused ones
// take no slot: with them, seven would remain.
TEST_F(ChannelTest, SixPostsPerTenSecondsOnAMonotonicWindow) {
  int accepted = 0;
  for (int i = 0; i < 8; ++i) {
    now += 0.1;
    if (KXNotice::receive({}, titled())) ++accepted;
  }
  EXPECT_EQ(accepted, 6);
  now = 1000.1 + 9.99;
  EXPECT_FALSE(KXNotice::receive({}, titled()));
  now = 1000.1 + 10;
  EXPECT_TRUE(KXNotice::receive({}, titled())) << "ten seconds after the first acceptance";
}

TEST_F(ChannelTest, DeclinedAndUntitledPostsNeitherShowNorCount) {
  const KXNotice::Compose decline = [](const Query&) { return std::optional<KXNoticeContent>(); };
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(KXNotice::receive({}, decline));
  const KXNotice::Compose untitled = [](const Query&) {
    return std::optional<KXNoticeContent>(KXNoticeContent("", "b"));
  };
  EXPECT_FALSE(KXNotice::receive({}, untitled));
  EXPECT_EQ(KXNotice::recentCount(), 0);
  EXPECT_TRUE(KXNotice::receive({}, titled()));
  EXPECT_EQ(KXNotice::lastShown()->title, "ok");
}

TEST_F(ChannelTest, ListenRefusesNamesThatLeaveTheCachesFolder) {
  TempHome home;
  for (const char* bad : {"a/b", "..", "x..y", "../up"}) EXPECT_FALSE(KXNotice::listen(bad, titled())) << bad;
  // Markers go to cache/Tidewick/<name>.listener, so "../up" would have landed here, one folder
  // higher.
  EXPECT_FALSE(QFile::exists(home.path() + "/cache/up.listener"));
}

TEST_F(ChannelTest, ListenLeavesAMarkerAndDeliversBusPostsOnTheMainThread) {
  TempHome home;
  QMap<QString, QString> got;
  QString channelSeen;
  auto compose = [&](const QString& tag) -> KXNotice::Compose {
    // The tag is copied because the parameter is a reference that ends with the call to compose;
    // got and channelSeen outlive the posts awaited here and are shared by reference.
    return [&, tag](const Query& q) {
      got = q;
      channelSeen = tag;
      EXPECT_EQ(QThread::currentThread(), qApp->thread());
      return KXNotice::fromQuery(q);
    };
  };
  ASSERT_TRUE(KXNotice::listen("c", compose("c")));
  QFile marker(home.path() + "/cache/Tidewick/c.listener");
  ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
  EXPECT_EQ(marker.readAll(), QByteArray::number(QCoreApplication::applicationPid()) + "\n");

  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) GTEST_SKIP() << "no session bus: run under scripts/with-desktop";
  auto post = [&](const QString& channel, const QVariantMap& fields) {
    QDBusMessage m = QDBusMessage::createSignal(KXNotice::busPath, KXNotice::busInterface, KXNotice::busSignal);
    m << channel << fields;
    bus.send(m);
  };
  post("c", {{"title", "Build done"}, {"dwell", 4}});
  ASSERT_TRUE(spinUntil([&] { return !got.isEmpty(); }));
  EXPECT_EQ(got.value("title"), "Build done");
  EXPECT_EQ(got.value("dwell"), "4") << "numbers arrive as their printed text";
  EXPECT_EQ(KXNotice::lastShown()->dwell, std::optional<double>(4));

  // Listening on a second name takes over from the first: the post to c goes out before the one to
  // d, yet only d's content and tag may remain.
  ASSERT_TRUE(KXNotice::listen("d", compose("d")));
  got.clear();
  post("c", {{"title", "old channel"}});
  post("d", {{"title", "new channel"}});
  ASSERT_TRUE(spinUntil([&] { return !got.isEmpty(); }));
  spinUntil([] { return false; }, 150);
  EXPECT_EQ(got.value("title"), "new channel");
  EXPECT_EQ(channelSeen, "d");
  EXPECT_TRUE(QFile::exists(home.path() + "/cache/Tidewick/c.listener")) << "old markers stay";
}

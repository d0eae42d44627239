/*
 * Runs a FeedbackScreenshotWatcher against a temporary Pictures folder and counts how often its
 * onScreenshot callback fires. The fixture points XDG_PICTURES_DIR at that folder, and start()
 * builds a new watcher whose monotonic clock is the plain number now, so a test lets time pass by
 * adding to it. File events still arrive in real time: a test creates, renames or removes files,
 * then calls fires() or staysQuiet(), which spin the event loop. The last test needs no watcher
 * and checks how the folder paths follow from the environment and user-dirs.dirs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "feedback/FeedbackClock.h"
#include "feedback/FeedbackScreenshotWatcher.h"
#include "support/Spin.h"
#include "support/TempHome.h"

namespace {
// The default content is only the eight-byte PNG signature, so a hit needs no decodable picture. A
// failed ASSERT returns from this helper alone; the calling test goes on.
void write(const QString& path, const QByteArray& bytes = QByteArray("\x89PNG\r\n\x1a\n", 8)) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  f.write(bytes);
}

// Plain rename(2) keeps the inode and its birth time. QFile::rename may fall back to copying,
// which would make a new file.
void moveTo(const QString& from, const QString& to) {
  ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0) << to.toStdString();
}

bool filesystemKeepsBirthTimes(const QString& dir) {
  // statx can succeed on a filesystem without birth times; only the returned mask tells whether
  // the field was filled in.
  struct statx sx {};
  return ::statx(AT_FDCWD, QFile::encodeName(dir).constData(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
}

// A temporary folder where files keep their birth times: the system's, else one beside the test
// program (the checkout's own filesystem), so a runner whose /tmp keeps none still runs the check.
QString birthTimeScratch() {
  for (const QString& base : {QDir::tempPath(), QCoreApplication::applicationDirPath()})
    if (filesystemKeepsBirthTimes(base)) return base + "/watcher-XXXXXX";
  return QDir::tempPath() + "/watcher-XXXXXX";
}
}  // namespace

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pictures = root.path() + "/Pictures";
    screenshots = pictures + "/Screenshots";
    outside = root.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(screenshots));
    ASSERT_TRUE(QDir().mkpath(outside));
    qputenv("XDG_PICTURES_DIR", pictures.toUtf8());
    now = 1'000'000;
  }
  void TearDown() override {
    // Goes first, while its folders still exist: root deletes them later, when the fixture's
    // members are destroyed.
    watcher.reset();
    qunsetenv("XDG_PICTURES_DIR");
  }
  void start(bool active = true) {
    // The new watcher is built before the old one is destroyed, so the count is cleared only after
    // the swap.
    watcher = std::make_unique<FeedbackScreenshotWatcher>(nullptr, false, clock({}));
    fired = 0;
    watcher->onScreenshot = [this] { ++fired; };
    watcher->start();
    watcher->applicationStateChanged(active ? Qt::ApplicationActive : Qt::ApplicationInactive);
  }
  // Whether onScreenshot ran once more (the time only bounds a hang).
  bool fires(int ms = 120000) {
    // Read on entry: if the event loop ran between the act and this call, the hit would already be
    // in before and the wait would last its full time.
    const int before = fired;
    return spinUntil([&] { return fired > before; }, ms);
  }
  bool staysQuiet() { return !fires(300); }

  QTemporaryDir root{birthTimeScratch()};
  QString pictures, screenshots, outside;
  qint64 now = 0;
  // The test's monotonic clock, with the wall clock given or the real one.
  FeedbackClock clock(std::function<QDateTime()> wall) {
    // Reads now through this at each call, so a running watcher sees later additions to it.
    return {[this] { return now; }, std::move(wall)};
  }
  int fired = 0;
  std::unique_ptr<FeedbackScreenshotWatcher> watcher;
};

TEST_F(WatcherTest, WhichFilesCountAsScreenshots) {
  const QString P = pictures, S = screenshots;
  struct Case {
    const char* what;
    std::function<void()> before;  // runs before the watcher starts
    std::function<void()> act;
    bool fires;
  };
  int n = 0;
  // Files of earlier cases stay in the folders, so one counter runs through all cases and no name
  // comes twice.
  auto unique = [&n](const QString& name) { return name.arg(++n); };
  const std::vector<Case> cases = {
      {"Screenshot from … in Pictures",
       {},
       [&] { write(P + unique("/Screenshot from 2026-12-14 10-11-%1.png")); },
       true},
      {"screenshot_… in any case", {}, [&] { write(P + unique("/screenshot_%1.PNG")); }, true},
      {"Screenshot at … as WebP", {}, [&] { write(P + unique("/Screenshot at 10.11.%1.webp")); }, true},
      {"any still picture in Screenshots", {}, [&] { write(S + unique("/capture %1.jpeg")); }, true},
      {"a TIFF in Screenshots", {}, [&] { write(S + unique("/scan %1.TIF")); }, true},
      {"another picture in Pictures", {}, [&] { write(P + unique("/Holiday %1.png")); }, false},
      {"a hidden file", {}, [&] { write(P + unique("/.Screenshot %1.png")); }, false},
      {"a recording (GIF)", {}, [&] { write(S + unique("/Screencast %1.gif")); }, false},
      {"a recording (video)", {}, [&] { write(S + unique("/Screencast %1.webm")); }, false},
      {"no extension", {}, [&] { write(S + unique("/Screenshot%1")); }, false},
      {"a temp file renamed into place",
       {},
       [&] {
         // Each call to unique takes a new number: here 11 for the temp file and 12 for its final
         // name.
         const QString temp = P + unique("/.Screenshot-%1.png.part");
         write(temp);
         moveTo(temp, P + unique("/Screenshot %1.png"));
       },
       true},
      {"a FIFO named like a screenshot",
       {},
       [&] {
         // Made outside and moved in, so it appears under its final name in one step. Opening a
         // FIFO for reading normally blocks until a writer comes.
         const QString fifo = outside + unique("/fifo%1");
         ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
         moveTo(fifo, P + unique("/Screenshot %1.png"));
       },
       false},
      {"a link named like a screenshot",
       {},
       [&] {
         const QString target = outside + unique("/real%1.png");
         write(target);
         const QString link = outside + unique("/link%1");
         ASSERT_TRUE(QFile::link(target, link));
         // rename moves the link itself, not the picture it points to.
         moveTo(link, P + unique("/Screenshot %1.png"));
       },
       false},
      {"gone before it is looked at",
       {},
       [&] {
         const QString f = P + unique("/Screenshot %1.png");
         write(f);
         QFile::remove(f);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    // A new watcher for each case: now stands still in this loop, so a shared one would still be
    // inside its four-second limit after a hit.
    start();
    c.act();
    // Both branches yield whether it fired; they differ in patience. An expected hit may take 120
    // s, while an expected silence is settled after 300 ms.
    EXPECT_EQ(c.fires ? fires() : !staysQuiet(), c.fires);
  }
}

TEST_F(WatcherTest, FilesFromBeforeTheStartNeverCount) {
  // Made before the watcher started, moved in after.
  const QString old = outside + "/Screenshot old.png";
  write(old);
  const QString resaved = pictures + "/Screenshot resaved.png";
  write(resaved);
  // The condition is never true, so this just spins for 50 ms and puts both files' times clearly
  // before the start.
  spinUntil([] { return false; }, 50);
  start();
  moveTo(old, pictures + "/Screenshot old.png");
  EXPECT_TRUE(staysQuiet());
  if (!filesystemKeepsBirthTimes(pictures))
    GTEST_SKIP() << "this filesystem keeps no birth times: a file saved again counts as new";
  // Truncating keeps the inode and its birth time but renews the modification time, so only the
  // birth time shows that the file is old.
  write(resaved, "saved again");
  EXPECT_TRUE(staysQuiet());
}

TEST_F(WatcherTest, OnlyWhileWeAreInFrontOrJustGaveItUp) {
  struct Case {
    const char* what;
    std::vector<Qt::ApplicationState> states;  // after the start, each at the clock's time then
    qint64 thenAdvance;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"in front", {Qt::ApplicationActive}, 0, true},
      {"never in front", {Qt::ApplicationInactive}, 0, false},
      {"gave the focus up 5 s before (a region selection)",
       {Qt::ApplicationActive, Qt::ApplicationInactive},
       5000,
       true},
      {"gave it up 10 s before", {Qt::ApplicationActive, Qt::ApplicationInactive}, 10000, true},
      // The 10-second window is the Linux rule: another application in front for longer means
      // the capture was of something else.
      {"gave it up 11 s before", {Qt::ApplicationActive, Qt::ApplicationInactive}, 11000, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(false);
    // now does not move between the states, so thenAdvance is exactly the time since the focus was
    // given up: 10000 still counts, 11000 does not.
    for (auto s : c.states) watcher->applicationStateChanged(s);
    now += c.thenAdvance;
    write(pictures + QStringLiteral("/Screenshot %1.png").arg(++n));
    EXPECT_EQ(c.fires ? fires() : !staysQuiet(), c.fires);
  }
}

TEST_F(WatcherTest, AtMostOnceInFourSecondsAndOnlyFreshFiles) {
  start();
  write(pictures + "/Screenshot 1.png");
  EXPECT_TRUE(fires());
  now += 3000;
  write(pictures + "/Screenshot 2.png");
  EXPECT_TRUE(staysQuiet());
  // Now 5000 ms after the first hit but only 2000 after the ignored file: a suppressed file must
  // not restart the four seconds.
  now += 2000;
  write(pictures + "/Screenshot 3.png");
  EXPECT_TRUE(fires());

  // A file 20 s old by the wall clock is no fresh screenshot; one a second ahead still is.
  now += 10000;
  // The ten seconds just added lift the four-second limit, leaving the file's age as the only
  // reason for silence.
  watcher->setClock(clock([] { return QDateTime::currentDateTimeUtc().addSecs(20); }));
  write(pictures + "/Screenshot 4.png");
  EXPECT_TRUE(staysQuiet());
  watcher->setClock(clock([] { return QDateTime::currentDateTimeUtc().addSecs(-1); }));
  write(pictures + "/Screenshot 5.png");
  EXPECT_TRUE(fires());
}

TEST_F(WatcherTest, FoldersThatComeAndGo) {
  // The desktop makes the Screenshots folder at its first screenshot.
  ASSERT_TRUE(QDir(screenshots).removeRecursively());
  start();
  ASSERT_TRUE(QDir().mkdir(screenshots));
  // Written with no event loop turn after the mkdir, so the file may be there before the new
  // folder is watched.
  write(screenshots + "/first.png");
  EXPECT_TRUE(fires());
  ASSERT_TRUE(QDir(screenshots).removeRecursively());
  // Lets the watcher see the removal before a folder of the same name returns; a watch on the old
  // inode does not carry over.
  spinUntil([] { return false; }, 100);
  ASSERT_TRUE(QDir().mkdir(screenshots));
  spinUntil([] { return false; }, 100);
  now += 5000;
  write(screenshots + "/again.png");
  EXPECT_TRUE(fires());

  // No Pictures folder at all when we start.
  watcher.reset();
  ASSERT_TRUE(QDir(pictures).removeRecursively());
  // A new watcher has no earlier hit, so now need not advance here.
  start();
  ASSERT_TRUE(QDir().mkdir(pictures));
  spinUntil([] { return false; }, 100);
  write(pictures + "/Screenshot late.png");
  EXPECT_TRUE(fires());

  // The delay from a screenshot's rename to the offer.
  now += 5000;
  // The hidden name does not count, so the write stays outside the measured time and the rename
  // alone sets off the offer.
  const QString temp = pictures + "/.incoming.png";
  write(temp);
  QElapsedTimer t;
  t.start();
  moveTo(temp, pictures + "/Screenshot timed.png");
  ASSERT_TRUE(fires());
  const double ms = double(t.nsecsElapsed()) / 1e6;
  RecordProperty("rename_to_offer_ms", QString::number(ms, 'f', 2).toStdString());
  std::printf("screenshot watcher: rename to offer %.2f ms\n", ms);
  EXPECT_LT(ms, 500);
}

TEST(FeedbackWatcherFolders, PicturesFolder) {
  TempHome home;
  qunsetenv("XDG_PICTURES_DIR");
  EXPECT_EQ(FeedbackScreenshotWatcher::picturesFolder(), home.path() + "/Pictures");
  QDir().mkpath(home.path() + "/config");
  QFile dirs(home.path() + "/config/user-dirs.dirs");
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  dirs.close();
  // The file was written after the first call, so the answer must be worked out anew and not
  // remembered.
  EXPECT_EQ(FeedbackScreenshotWatcher::picturesFolder(), home.path() + "/Bilder");
  // A relative path is passed over, and the folder from user-dirs.dirs applies again.
  qputenv("XDG_PICTURES_DIR", "relative/Pics");
  EXPECT_EQ(FeedbackScreenshotWatcher::picturesFolder(), home.path() + "/Bilder");
  // An absolute path wins over the file, and its trailing slash is dropped.
  qputenv("XDG_PICTURES_DIR", "/srv/shots/");
  EXPECT_EQ(FeedbackScreenshotWatcher::picturesFolder(), "/srv/shots");
  EXPECT_EQ(FeedbackScreenshotWatcher::screenshotsFolder(), "/srv/shots/Screenshots");
  qunsetenv("XDG_PICTURES_DIR");
}

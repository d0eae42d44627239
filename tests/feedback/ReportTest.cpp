/*
 * Sends reports to a local HTTP service and checks three things afterwards: the outcome the caller
 * gets, the request the service received, and the files left in the outbox folder. A report is
 * written to the outbox before it is posted, and its file is removed only when the outcome is
 * sent, so the file count tells how far a send got. Settings, origin, timeouts and outbox are
 * process-wide; the fixture resets them before each test, and a scripted reply must be in place
 * before the send it answers. The last two tests make no send: one kills a separate writer
 * process, the other reads a made-up thermal folder.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>

#include "FeedbackFixture.h"
#include "feedback/FeedbackReport.h"
#include "support/Await.h"
#include "support/Spin.h"

using Feedback::SendOutcome;

namespace {

// Posts a bug report with no screenshot address. The strings are taken by value because a
// coroutine outlives the call that starts it: copies live in its frame, while references to
// temporaries would dangle after the first suspension.
QCoro::Task<SendOutcome> send(QString message = "It crashed", QString contact = "",
                              std::optional<QString> error = std::nullopt) {
  co_return co_await Feedback::sendOutcome(FeedbackIntent::bug, message, contact, "", error);
}

// Backdates a file by whole seconds. lutimes changes a symbolic link itself and not its target,
// which the pruning test needs for its planted link. A failed ASSERT here leaves only this helper,
// not the test that called it.
void setAge(const QString& path, qint64 secondsAgo) {
  const time_t t = time(nullptr) - secondsAgo;
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(QFile::encodeName(path).constData(), tv), 0);
}

// Uses lstat, so a link is not followed. The struct starts zeroed: a missing path gives mode 0,
// which fails the comparisons with 0700 and 0600 instead of passing by chance.
mode_t modeOf(const QString& path) {
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  return st.st_mode & 07777;
}
}  // namespace

using ReportTest = FeedbackFixture;

TEST_F(ReportTest, RepliesBecomeOutcomes) {
  // Trimming has to come before the cut at 300. Cutting first would keep the 200 spaces and only
  // 100 letters; the case below expects 300 letters.
  const std::string long400 = std::string(200, ' ') + std::string(400, 'r') + "  ";
  // 290 plain letters, then ten letters each carrying a combining accent: the cut counts what a
  // reader sees as one character.
  std::string accented = std::string(290, 'a');
  // Each pass adds one visible character made of two code points, so the text has 310 visible
  // characters. The cut at 300 keeps the 290 plain letters and 10 accented pairs, which is 310
  // UTF-16 units; a cut by units would stop after 5 pairs.
  for (int i = 0; i < 20; ++i) accented += "e\xcc\x81";
  struct Case {
    const char* what;
    fbstandin::Script script;
    SendOutcome outcome;
    // True where the report must still be in the outbox after the reply. A refusal keeps the file
    // just as a failure does; only a sent report loses it.
    bool fileStays;
  };
  // The status alone does not decide. A 200 or 201 counts as sent only when the body is a readable
  // object with a string code, even an empty one, and a 403 counts as refused only with a
  // non-empty refusal and some text to show. The remaining replies here are plain failures.
  const std::vector<Case> cases = {
      {"201 with a code", {201, R"({"code":"TB-42"})"}, SendOutcome::sent("TB-42"), false},
      {"200 with an empty code", {200, R"({"code":""})"}, SendOutcome::sent(""), false},
      {"code kept as received", {200, R"({"code":"  x "})"}, SendOutcome::sent("  x "), false},
      {"code is a number", {200, R"({"code":42})"}, SendOutcome::failed(), true},
      // A number no double holds costs only its own value.
      {"a number past a double beside the code",
       {201, R"({"code":"FB-1","n":1e400})"},
       SendOutcome::sent("FB-1"),
       false},
      {"403 refusal with a number past a double",
       {403, R"({"refusal":"x","message":"Slow down","wait":-1e400})"},
       SendOutcome::refused("Slow down"),
       true},
      {"an array", {200, R"([{"code":"x"}])"}, SendOutcome::failed(), true},
      {"no body", {201, ""}, SendOutcome::failed(), true},
      {"not UTF-8", {201, "{\"code\":\"\xff\"}"}, SendOutcome::failed(), true},
      {"a reply over 1 MiB",
       {201, R"({"code":"x","pad":")" + std::string(1100000, 'p') + "\"}"},
       SendOutcome::failed(),
       true},
      {"403 refusal, empty message, error",
       {403, R"({"refusal":"spam","message":"","error":"Rate limited"})"},
       SendOutcome::refused("Rate limited"),
       true},
      {"403 refusal, message of 400",
       {403, R"({"refusal":"x","message":")" + long400 + "\"}"},
       SendOutcome::refused(QString(300, 'r')),
       true},
      {"403 cut at 300 characters a reader sees",
       {403, R"({"refusal":"x","message":")" + accented + "\"}"},
       SendOutcome::refused(QString(290, 'a') + QString::fromUtf8("e\xcc\x81").repeated(10)),
       true},
      // The service's texts are shown as every text from outside is: no direction control or
      // control character reaches the screen.
      {"403 refusal with direction and control characters",
       {403, R"({"refusal":"x","message":" Slow \u202Edown\u202C now\u0007"})"},
       SendOutcome::refused("Slow down now"),
       true},
      {"a code with a direction control", {201, R"({"code":"TB-\u202E24\u202C"})"}, SendOutcome::sent("TB-24"), false},
      {"403 without refusal", {403, R"({"message":"go away"})"}, SendOutcome::failed(), true},
      {"403 with an empty refusal", {403, R"({"refusal":"","message":"go away"})"}, SendOutcome::failed(), true},
      {"403 refusal without text", {403, R"({"refusal":"x","message":"  "})"}, SendOutcome::failed(), true},
      {"500", {500, R"({"code":"x"})"}, SendOutcome::failed(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Failed and refused rows leave a file behind, so the folder is emptied first and the count
    // below belongs to this row alone.
    QDir(FeedbackOutbox::directory()).removeRecursively();
    service.script("POST", "/report", c.script);
    EXPECT_EQ(await(send()), c.outcome);
    EXPECT_EQ(outboxFiles().size(), c.fileStays ? 1 : 0);
  }
}

TEST_F(ReportTest, BodyAndBundle) {
  Feedback::composerDiagCode = "D-7";
  // The fixed time has a fraction on purpose: the bundle's timestamp drops the .890, while the
  // nudge time stored in the defaults keeps it.
  const QDateTime now = QDateTime::fromString("2025-03-04T05:06:07.890Z", Qt::ISODateWithMs);
  ASSERT_EQ(await(Feedback::sendOutcome(FeedbackIntent::idea, "Line one\nline two", "ann@example.com",
                                        "http://x/screenshot/1", QString("HTTP 413"), {{}, [now] { return now; }}))
                .kind,
            SendOutcome::Kind::sent);
  const QJsonObject body = lastReport(service);
  QStringList keys = body.keys();
  keys.sort();
  // The whole key list is compared, so a field added to or dropped from the body fails here, even
  // one that no later line looks at.
  EXPECT_EQ(keys, (QStringList{"app_key", "bundle", "client_report_id", "contact", "intent", "message", "platform",
                               "product", "screenshot_url", "version"}));
  EXPECT_EQ(body["app_key"], "tidewick");
  EXPECT_EQ(body["version"], "2.4.1");
  EXPECT_EQ(body["platform"], "macos");
  EXPECT_EQ(body["product"], "Tidewick");
  EXPECT_EQ(body["intent"], "idea");
  EXPECT_EQ(body["message"], "Line one\nline two");
  EXPECT_EQ(body["contact"], "ann@example.com");
  EXPECT_EQ(body["screenshot_url"], "http://x/screenshot/1");
  // The id must be in upper case, the form that the pruning test also uses to recognise report
  // files by name.
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}$")
                  .match(body["client_report_id"].toString())
                  .hasMatch());
  const QJsonObject b = body["bundle"].toObject();
  EXPECT_EQ(b["app_version"], "2.4.1 (318)");
  EXPECT_EQ(b["ts"], "2025-03-04T05:06:07Z");
  EXPECT_EQ(b["screenshot_upload"], "failed: HTTP 413");
  EXPECT_TRUE(b["os"].toString().contains("Linux")) << b["os"].toString().toStdString();
  // The thermal value depends on the machine running the test, so only its type is checked.
  EXPECT_TRUE(b["thermal"].isDouble());
  EXPECT_EQ(b["channel"], "unknown");
  EXPECT_EQ(b["diag_code"], "D-7");
  EXPECT_EQ(b["diag_reason"], "user-report");
  // The key travels in its header and nowhere else.
  const auto got = service.requests("POST", "/report");
  EXPECT_EQ(got.back().headers.at("x-fb-key"), service.key());
  EXPECT_EQ(got.back().headers.at("content-type"), "application/json");
  EXPECT_EQ(got.back().headers.count("authorization"), 0u);
  EXPECT_EQ(got.back().body.find(service.key()), std::string::npos);

  // Sent: the idea nudge moved to now, as real numbers.
  auto& d = platform::Defaults::standard();
  // The type is checked apart from the value because doubleValue could convert a stored integer or
  // text and hide the difference.
  EXPECT_EQ(d.object("quorvane.fbnudge.tidewick.lastSubmitAt").typeId(), QMetaType::Double);
  EXPECT_DOUBLE_EQ(d.doubleValue("quorvane.fbnudge.tidewick.lastSubmitAt"), double(now.toMSecsSinceEpoch()) / 1000.0);
  EXPECT_EQ(d.object("quorvane.fbnudge.tidewick.dismissals").typeId(), QMetaType::Double);
  EXPECT_EQ(d.doubleValue("quorvane.fbnudge.tidewick.dismissals"), 0.0);

  // Without a snapshot or an upload failure, and without a diagnostic code.
  Feedback::composerDiagCode = "";
  // The diagnostic code is now set but empty, which must count as having none: the key is left out
  // of the bundle, not sent as an empty string. The screenshot address behaves differently and
  // stays in the body as an empty string.
  ASSERT_EQ(await(send()).kind, SendOutcome::Kind::sent);
  const QJsonObject plain = lastReport(service);
  EXPECT_EQ(plain["screenshot_url"], "");
  EXPECT_FALSE(plain["bundle"].toObject().contains("screenshot_upload"));
  EXPECT_FALSE(plain["bundle"].toObject().contains("diag_code"));
  EXPECT_NE(plain["client_report_id"], body["client_report_id"]);
}

TEST_F(ReportTest, NothingLeavesWithoutKeysOrService) {
  // Each step restores the previous setting before breaking the next, so each send lacks exactly
  // one thing.
  Feedback::ingestKey.clear();
  EXPECT_EQ(await(send()), SendOutcome::failed());
  Feedback::ingestKey = QString::fromStdString(service.key());
  Feedback::appKey.clear();
  EXPECT_EQ(await(send()), SendOutcome::failed());
  Feedback::appKey = "tidewick";
  Feedback::setOrigin(QUrl("http://feedback.example"));
  EXPECT_EQ(await(send()), SendOutcome::failed());
  // If the rejected origin had left the earlier one in use, the third send would show up here. The
  // empty outbox proves that these sends stop before saving, unlike the wrong key below, which
  // gets as far as the service.
  EXPECT_EQ(service.count("POST", "/report"), 0);
  EXPECT_TRUE(outboxFiles().isEmpty());

  // A wrong key is the service's to refuse; the report stays in the outbox.
  ASSERT_TRUE(Feedback::setOrigin(QUrl(QString::fromStdString(service.origin()))));
  Feedback::ingestKey = QString(40, 'a');
  EXPECT_EQ(await(send()), SendOutcome::failed());
  EXPECT_EQ(outboxFiles().size(), 1);
}

TEST_F(ReportTest, ARedirectElsewhereIsNotFollowed) {
  // It shares the first service's key, so a followed redirect would not be turned away for a bad
  // key.
  fbstandin::FeedbackStandIn elsewhere(service.key());
  ASSERT_TRUE(elsewhere.start());
  // A 307 asks the client to repeat the same method and body, so following it would hand the whole
  // report to another server.
  fbstandin::Script away{307, "", "application/json", 0, 1};
  away.headers["Location"] = elsewhere.origin() + "/report";
  service.script("POST", "/report", away);
  EXPECT_EQ(await(send()), SendOutcome::failed());
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  EXPECT_EQ(outboxFiles().size(), 1);
  // Drops kept-alive connections before the second server stops, in the same order as the
  // fixture's TearDown.
  Feedback::session().clearConnectionCache();
  elsewhere.stop();
}

TEST_F(ReportTest, AStallingServiceFailsAndTheReportWaitsInTheOutbox) {
  // Shortens the wait so that the test ends quickly; the fixture puts the default back.
  Feedback::timeouts().reportMs = 300;
  fbstandin::Script stall;
  stall.held = true;
  service.script("POST", "/report", stall);
  EXPECT_EQ(await(send()), SendOutcome::failed());
  EXPECT_EQ(outboxFiles().size(), 1);
  // Lets the held answer go before TearDown stops the service.
  service.release();
}

TEST_F(ReportTest, OutboxHoldsTheReportWhileInFlight) {
  // The service holds both answers until the files have been read.
  for (const char* code : {R"({"code":"A"})", R"({"code":"B"})"}) {
    fbstandin::Script answer{201, code};
    answer.held = true;
    service.script("POST", "/report", answer);
  }
  // A QCoro task starts running when it is called, so both sends are under way before either is
  // awaited. Identical words must still give two files and two ids.
  auto first = send("same words");
  auto second = send("same words");
  ASSERT_TRUE(spinUntil([&] { return outboxFiles().size() == 2; })) << "both reports should wait in the outbox";
  const QString dir = FeedbackOutbox::directory();
  EXPECT_EQ(modeOf(dir), 0700u);
  QList<QByteArray> held;
  for (const QString& f : outboxFiles()) {
    EXPECT_EQ(modeOf(dir + "/" + f), 0600u);
    QFile file(dir + "/" + f);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    held << file.readAll();
    EXPECT_EQ(QJsonDocument::fromJson(held.last()).object()["message"], "same words");
  }
  // The files must be read before this point: once the answers arrive, both reports count as sent
  // and their files disappear.
  service.release();
  EXPECT_EQ(await(std::move(first)).kind, SendOutcome::Kind::sent);
  EXPECT_EQ(await(std::move(second)).kind, SendOutcome::Kind::sent);
  EXPECT_TRUE(outboxFiles().isEmpty());
  // The file held exactly the bytes that were posted.
  const auto got = service.requests("POST", "/report");
  ASSERT_EQ(got.size(), 2u);
  QList<QByteArray> posted{QByteArray::fromStdString(got[0].body), QByteArray::fromStdString(got[1].body)};
  // Files are listed by name and requests by arrival, so both lists are sorted before they are
  // compared.
  std::sort(held.begin(), held.end());
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(held, posted);
  EXPECT_NE(QJsonDocument::fromJson(posted[0])["client_report_id"],
            QJsonDocument::fromJson(posted[1])["client_report_id"]);
}

TEST_F(ReportTest, APlantedLinkIsRefusedAndTheSendGoesOn) {
  QTemporaryDir elsewhere;
  const QString dir = FeedbackOutbox::directory();
  // Creates only the parent, because the link has to take the place of the outbox folder itself.
  QDir().mkpath(QFileInfo(dir).path());
  ASSERT_TRUE(QFile::link(elsewhere.path(), dir));
  EXPECT_EQ(await(send()).kind, SendOutcome::Kind::sent);
  EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
  // The link is left as it was, neither followed nor replaced by a real folder. Losing the outbox
  // costs the stored copy, not the send.
  EXPECT_TRUE(QFileInfo(dir).isSymLink());
  // Removes the link and not its target, which frees the path for the folders made next.
  QFile::remove(dir);

  // Another user's folder is not ours to write into.
  if (::geteuid() == 0) {
    // Only root can give a folder away, and root ignores permission bits, so an empty folder here
    // proves that the owner is checked.
    ASSERT_TRUE(QDir().mkpath(dir));
    ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), 65534, 65534), 0);
    EXPECT_EQ(await(send()).kind, SendOutcome::Kind::sent);
    EXPECT_TRUE(QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QDir(dir).removeRecursively();
  } else {
    std::printf("another user's outbox folder: not tried, the suite does not run as root\n");
  }

  // A folder that lets others in is made owner-only before anything is written.
  ASSERT_TRUE(QDir().mkpath(dir));
  ::chmod(QFile::encodeName(dir).constData(), 0755);
  service.script("POST", "/report", {500, "{}"});
  EXPECT_EQ(await(send()), SendOutcome::failed());
  EXPECT_EQ(modeOf(dir), 0700u);
}

TEST_F(ReportTest, EachSavePrunesOurOwnLeftoversOnly) {
  const QString dir = FeedbackOutbox::directory();
  ASSERT_TRUE(QDir().mkpath(dir));
  // The age is set after the file is closed, since writing would move the modification time back
  // to now.
  auto plant = [&](const QString& name, qint64 ageSeconds) {
    QFile f(dir + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{}");
    f.close();
    setAge(dir + "/" + name, ageSeconds);
  };
  // Pads the number to twelve digits, so uuid(98) ends in 000000000098. Having no letters, the
  // names fit the upper-case form.
  auto uuid = [](int i) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar('0')); };
  // 105 recent reports (i hours old) and 3 from 31 days ago.
  for (int i = 0; i < 105; ++i) plant(uuid(i) + ".json", 3600 * (i + 1));
  for (int i = 200; i < 203; ++i) plant(uuid(i) + ".json", 31 * 86400);
  plant("." + uuid(300) + ".json.tmp", 2 * 3600);                  // a writer that died long ago
  plant("." + uuid(301) + ".json.tmp", 60);                        // one that may still be writing
  plant("notes.txt", 90 * 86400);                                  // not ours
  plant("abcdef00-0000-4000-8000-000000000400.json", 90 * 86400);  // not our name form
  ASSERT_TRUE(QFile::link("/etc/hostname", dir + "/" + uuid(500) + ".json"));
  setAge(dir + "/" + uuid(500) + ".json", 90 * 86400);

  // The 500 keeps the new report in the outbox, so it takes one of the hundred places.
  service.script("POST", "/report", {500, "{}"});
  ASSERT_EQ(await(send()), SendOutcome::failed());
  // Hidden is needed to see the dot-named temp files, and System to list a link even when its
  // target does not exist.
  const QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
  int ours = 0;
  for (const QString& n : left)
    if (QRegularExpression("^[0-9A-F-]{36}\\.json$").match(n).hasMatch() && !QFileInfo(dir + "/" + n).isSymLink())
      ++ours;
  // Of the 109 reports, counting the new one, nine go: the three from 31 days ago and the six
  // oldest recent ones.
  EXPECT_EQ(ours, 100);
  // The newest 99 planted reports stay beside the new one; the oldest of the recent go.
  EXPECT_TRUE(left.contains(uuid(98) + ".json"));
  // uuid(98) is 99 hours old and the last to fit; uuid(99), at 100 hours, is the first one over.
  EXPECT_FALSE(left.contains(uuid(99) + ".json"));
  EXPECT_FALSE(left.contains(uuid(200) + ".json"));
  EXPECT_FALSE(left.contains("." + uuid(300) + ".json.tmp"));
  EXPECT_TRUE(left.contains("." + uuid(301) + ".json.tmp"));
  EXPECT_TRUE(left.contains("notes.txt"));
  EXPECT_TRUE(left.contains("abcdef00-0000-4000-8000-000000000400.json"));
  // The link has a report's name and is 90 days old, yet it stays: pruning passes over links.
  EXPECT_TRUE(left.contains(uuid(500) + ".json"));
}

TEST_F(ReportTest, AWriterKilledMidWriteLeavesNoPartialReport) {
  const QString helper = qEnvironmentVariable("TIDEWICK_FEEDBACK_HELPER");
  ASSERT_FALSE(helper.isEmpty()) << "the suite is run by ctest, which names the helper";
  QTemporaryDir dir;
  QProcess writer;
  // Three whole reports, then one of 300 MB whose writer stops for good after its first
  // megabyte, until it is killed.
  writer.start(helper, {"outbox-write", dir.path(), "3", "300"});
  ASSERT_TRUE(writer.waitForStarted(kPatienceMs));
  // A temp file beside three finished reports means that the fourth is being written. A report
  // gets its .json name only once it is whole, which is why the name alone can be relied on after
  // the kill.
  ASSERT_TRUE(spinUntil([&] {
    return QDir(dir.path()).entryList({"*.json"}, QDir::Files).size() == 3 &&
           !QDir(dir.path()).entryList({".*.tmp"}, QDir::Files | QDir::Hidden).isEmpty();
  })) << "the big report never started";
  // Had the writer finished or failed by itself, the kill would prove nothing.
  ASSERT_EQ(writer.state(), QProcess::Running) << "the writer ended on its own";
  ::kill(pid_t(writer.processId()), SIGKILL);
  // SIGKILL cannot be caught, so no cleanup runs in the writer. Waiting makes sure that it is gone
  // before the folder is examined.
  writer.waitForFinished();
  const QStringList bodies = QDir(dir.path()).entryList({"*.json"}, QDir::Files);
  EXPECT_EQ(bodies.size(), 3);
  for (const QString& b : bodies) {
    QFile f(dir.path() + "/" + b);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QJsonDocument::fromJson(f.readAll()).isObject()) << b.toStdString();
  }
  // The dead writer's temp file goes with a later save once it is an hour old.
  const QStringList temps = QDir(dir.path()).entryList({".*.tmp"}, QDir::Files | QDir::Hidden);
  ASSERT_EQ(temps.size(), 1);
  setAge(dir.path() + "/" + temps[0], 2 * 3600);
  // Saving is what triggers the pruning, with no send involved. At two hours old the temp file is
  // past the one-hour limit.
  ASSERT_TRUE(FeedbackOutbox::saveIn(dir.path(), "{}", QDateTime::currentDateTimeUtc()));
  EXPECT_TRUE(QDir(dir.path()).entryList({".*.tmp"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST(FeedbackThermal, ZonesAtTheirTrips) {
  QTemporaryDir root;
  // Builds one zone in the layout of Linux's thermal folder, with temperatures in thousandths of a
  // degree. Zones stay once added, so each later check reads all those made so far.
  auto zone = [&](int n, qint64 temp, std::vector<std::pair<const char*, qint64>> trips) {
    const QString z = root.path() + QStringLiteral("/thermal_zone%1/").arg(n);
    QDir().mkpath(z);
    auto write = [](const QString& p, const QByteArray& v) {
      QFile f(p);
      f.open(QIODevice::WriteOnly);
      f.write(v + "\n");
    };
    write(z + "temp", QByteArray::number(temp));
    for (size_t i = 0; i < trips.size(); ++i) {
      write(z + QStringLiteral("trip_point_%1_type").arg(i), trips[i].first);
      write(z + QStringLiteral("trip_point_%1_temp").arg(i), QByteArray::number(trips[i].second));
    }
  };
  // A folder without zones and a folder that does not exist both read as 0, not as an error.
  EXPECT_EQ(Feedback::thermalState(root.path()), 0);
  EXPECT_EQ(Feedback::thermalState("/nonexistent/thermal"), 0);
  zone(0, 50000, {{"passive", 80000}, {"critical", 105000}});
  EXPECT_EQ(Feedback::thermalState(root.path()), 0);
  // 90000 is past the passive trip at 85000 but short of the hot one at 95000, which gives 1.
  zone(1, 90000, {{"active", 60000}, {"passive", 85000}, {"hot", 95000}});
  EXPECT_EQ(Feedback::thermalState(root.path()), 1);
  // 96000 passes the hot trip, which gives 2. Zone 1 still stands at 1, so the result is the
  // highest zone and not a sum.
  zone(2, 96000, {{"hot", 95000}, {"passive", 0}});
  EXPECT_EQ(Feedback::thermalState(root.path()), 2);
  zone(3, 110000, {{"critical", 105000}});
  EXPECT_EQ(Feedback::thermalState(root.path()), 3);
}

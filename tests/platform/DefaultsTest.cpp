#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <cmath>

#include "platform/Defaults.h"
#include "support/TempHome.h"

using platform::Defaults;

namespace {
// Each test uses its own suite name: the stores live for the process.
QString uniqueSuite(const char* tag) {
  static int n = 0;
  return QStringLiteral("test.%1.%2.%3").arg(tag).arg(QCoreApplication::applicationPid()).arg(++n);
}
}  // namespace

TEST(Defaults, EveryTypeSurvivesAReload) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("types"));
  ASSERT_NE(d, nullptr);
  const QVariantMap nested{{"flag", true}, {"n", qint64(7)}, {"list", QVariantList{QString("a"), 1.5}}};
  const std::vector<std::pair<QString, QVariant>> cases = {
      {"bool", true},
      {"int", qint64(9007199254740993LL)},  // above 2^53: must not pass through a double
      {"negative", qint64(-4)},
      {"double", 2.5},
      {"text", QString("héllo")},
      {"numericText", QString("42")},
      {"data", QByteArray("\x00\x01\xff", 3)},
      {"array", QVariantList{true, QString("x"), qint64(3)}},
      {"dict", nested},
  };
  for (const auto& [k, v] : cases) ASSERT_TRUE(d->set(k, v)) << k.toStdString();
  d->reload();
  for (const auto& [k, v] : cases) {
    const QVariant back = d->object(k);
    EXPECT_EQ(back, v.typeId() == QMetaType::Int ? QVariant(qint64(v.toInt())) : v) << k.toStdString();
  }
  EXPECT_EQ(d->object("numericText").typeId(), QMetaType::QString);
  EXPECT_EQ(d->object("int").typeId(), QMetaType::LongLong);
  EXPECT_EQ(d->object("bool").typeId(), QMetaType::Bool);
}

TEST(Defaults, TextUnderABooleanKeyStaysText) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("booltext"));
  d->set("ostrelCodes", QString("yes please"));
  d->reload();
  EXPECT_FALSE(d->boolIfBool("ostrelCodes").has_value());
  EXPECT_EQ(d->stringIfString("ostrelCodes"), QString("yes please"));
  EXPECT_FALSE(d->boolValue("ostrelCodes"));
  const std::vector<std::pair<QVariant, bool>> coercions = {
      {QString("YES"), true}, {QString("true"), true}, {QString("1"), true}, {QString("0"), false},
      {QString("no"), false}, {qint64(2), true},       {0.0, false},         {true, true}};
  for (const auto& [v, want] : coercions) {
    d->set("k", v);
    EXPECT_EQ(d->boolValue("k"), want) << v.toString().toStdString();
  }
}

TEST(Defaults, UnstorableValuesAndBadSuiteNames) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("bad"));
  EXPECT_FALSE(d->set("nan", std::nan("")));
  EXPECT_FALSE(d->contains("nan"));
  for (const QString& name : {QString(""), QString("a/b"), QString(".."), QString(".")})
    EXPECT_EQ(Defaults::suite(name), nullptr) << name.toStdString();
}

TEST(Defaults, SuitesAreIsolatedAndEachIsOneObject) {
  TempHome home;
  const QString a = uniqueSuite("a"), b = uniqueSuite("b");
  Defaults::suite(a)->set("email", QString("x@y"));
  EXPECT_FALSE(Defaults::suite(b)->contains("email"));
  EXPECT_EQ(Defaults::suite(a), Defaults::suite(a));
  EXPECT_NE(Defaults::suite(a)->filePath(), Defaults::suite(b)->filePath());
}

TEST(Defaults, RemovingAKeyIsPersisted) {
  TempHome home;
  Defaults* d = Defaults::suite(uniqueSuite("remove"));
  d->set("k", true);
  d->remove("k");
  d->reload();
  EXPECT_FALSE(d->contains("k"));
}

// A writer killed mid-stream must leave a file that parses: the old one or the new one.
TEST(Defaults, KilledWriterLeavesAWholeFile) {
  TempHome home;
  const QString suite = uniqueSuite("atomic");
  const QString self = QCoreApplication::applicationFilePath();
  for (int round = 0; round < 5; ++round) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DEFAULTS_WRITER_SUITE", suite);
    child.setProcessEnvironment(env);
    child.start(self, {"--gtest_filter=DefaultsWriter.*", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted());
    QThread::msleep(120 + round * 37);
    child.kill();
    child.waitForFinished();
    Defaults* d = Defaults::suite(suite);
    d->reload();
    const QString path = d->filePath();
    if (!QFile::exists(path)) continue;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QJsonParseError err;
    QJsonDocument::fromJson(f.readAll(), &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError) << "round " << round;
    EXPECT_TRUE(d->contains("blob"));
  }
}

// Run only as the child of the test above: rewrites a large value as fast as it can.
TEST(DefaultsWriter, DISABLED_WriteForever) {
  const QString suite = qEnvironmentVariable("DEFAULTS_WRITER_SUITE");
  if (suite.isEmpty()) GTEST_SKIP();
  Defaults* d = Defaults::suite(suite);
  QByteArray big(256 * 1024, 'x');
  for (int i = 0;; ++i) {
    big[i % big.size()] = char('a' + i % 26);
    d->set("blob", big);
  }
}

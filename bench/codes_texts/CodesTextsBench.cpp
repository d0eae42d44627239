// Texts per second through the code extractor and the delivery matcher over a mixed corpus,
// the matcher's time on one long hostile text, and the time from a row committed to chat.db
// by another process until its code line is read by a browser on the code socket.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <vector>

#include "BridgeClient.h"
#include "ChatDb.h"
#include "codes/CodeBridge.h"
#include "codes/CodeExtractor.h"
#include "codes/DeliveryMatcher.h"
#include "codes/MessagesDB.h"
#include "codes/SigninCodeWatcher.h"

using namespace codes;

namespace {

struct Text {
  QString sender, body;
};

// Sign-in codes, delivery notices, people talking and other business texts, in roughly the
// mix a phone receives, plus the fixed sentences the checks use.
std::vector<Text> corpus() {
  QRandomGenerator rng(20261214);
  auto pick = [&](const QStringList& l) { return l.at(rng.bounded(int(l.size()))); };
  auto digits = [&](int n) {
    QString s;
    for (int i = 0; i < n; ++i) s += QChar('0' + rng.bounded(10));
    return s;
  };
  const QStringList services = {"Acme", "Chase", "Instagram", "Uber",      "One Medical",
                                "Lyft", "Venmo", "Discord",   "Microsoft", "Coinbase"};
  const QStringList stores = {"Amazon", "Target", "Walmart", "Best Buy", "Etsy", "Nike", "IKEA", "Wayfair"};
  const QStringList shortCodes = {"22000", "262966", "24273", "69877", "28777", "44444", "55512", "89203"};
  const QStringList people = {"+14045550100", "+14045550101", "+1 (415) 555-0199", "+447700900123"};
  const QStringList chat = {"Hey, are we still on for dinner tonight?",       "lol the package finally arrived",
                            "Can you pick up some cups for the party?",       "Running 10 min late, be there at 6:45",
                            "Call me at 404-555-1212 when you can",           "Happy birthday!! 🎂🎉",
                            "I ordered it from Amazon, it shipped yesterday", "ok see you at 7"};
  std::vector<Text> out;
  for (int i = 0; i < 2000; ++i) {
    const int kind = rng.bounded(100);
    Text t;
    if (kind < 30) {
      t.sender = pick(shortCodes);
      const QString code = digits(6), s = pick(services);
      switch (rng.bounded(6)) {
        case 0: t.body = code + " is your " + s + " verification code."; break;
        case 1: t.body = "Your " + s + " code: " + code; break;
        case 2: t.body = "[" + s + "] Use code " + code.left(3) + " " + code.mid(3) + " to sign in."; break;
        case 3: t.body = "G-" + code + " is your Google verification code."; break;
        case 4: t.body = "<#> " + s + ": " + code + " is your code. Don't share it. @acme.example #" + code; break;
        default: t.body = "Your " + s + " one-time passcode is " + code + ". It expires in 10 minutes."; break;
      }
    } else if (kind < 60) {
      t.sender = rng.bounded(3) == 0 ? QStringLiteral("orders@shop.example.com") : pick(shortCodes);
      const QString store = pick(stores);
      switch (rng.bounded(4)) {
        case 0: t.body = "UPS: Your package 1Z999AA1" + digits(10) + " is out for delivery today."; break;
        case 1:
          t.body = store + ": Your order #" + digits(7) + " has shipped. Track it: https://track.example/t/94001" +
                   digits(17);
          break;
        case 2: t.body = "Delivered: your " + store + " package was left at the front door."; break;
        default: t.body = "FedEx: shipment " + digits(12) + " will arrive Thursday by 8pm."; break;
      }
    } else if (kind < 85) {
      t.sender = pick(people);
      t.body = pick(chat);
    } else {
      t.sender = pick(shortCodes);
      switch (rng.bounded(3)) {
        case 0: t.body = "Your bank: a payment of $" + digits(2) + "." + digits(2) + " was made"; break;
        case 1: t.body = "Dr. Lee: your appointment is on Oct 23 at 4:30 pm. Reply C to confirm."; break;
        default:
          t.body = "Your card ending in " + digits(4) + " was charged $1,234.56. Enter the app to review.";
          break;
      }
    }
    out.push_back(t);
  }
  const std::pair<const char*, const char*> fixed[] = {
      {"22000", "G-482913 is your Google verification code."},
      {"24273", "Your Chase one-time code is 73 91 24. Don't share it."},
      {"89203", "Your Uber code: 4821"},
      {"55512", "[Acme] Use code 551 902 to sign in."},
      {"44444", "Your Chase One Time Code is 482913."},
      {"22000", "Your One Medical verification code is 551902."},
      {"69877", "UPS: Your package 1Z999AA10123456784 is out for delivery. Tracking 123456789012"},
      {"262966", "Your order #123456 shipped. Enter your zip to track it."},
      {"44444", "A verification code was requested. Call 404-555-1212 if this was not you."},
      {"44444", "$1,234.56 charged. Reply 1 to confirm, or enter your passcode in the app."},
      {"44444", "Your verification code expired on Oct 23, 2026."},
      {"44444", "Security alert: 2026-10-23 sign-in. Enter the app to review."},
      {"44444", "Use code at checkout: card \u2022\u2022\u20224821, ending 4821"},
      {"44444", "Enter your PIN. A charge of EUR 4500 and 4500\u20ac is pending."},
      {"+14045550100", "Your door code is 4821. Enter it at the keypad."},
      {"+14045550100", "Your confirmation code is 482913 for the stay. Enter it at check-in."},
      {"262966", "Delivered: your Amazon package was left at the front door."},
      {"+1 (800) 463-3339", "Your order #4471 has shipped. Track it: 9400100000000000000000"},
      {"69877", "UPS: your one-time passcode is 1234"},
  };
  for (const auto& [sender, body] : fixed) out.push_back({sender, QString::fromUtf8(body)});
  return out;
}

const std::vector<Text>& texts() {
  static const std::vector<Text> c = corpus();
  return c;
}

void BM_Extract(benchmark::State& state) {
  const auto& c = texts();
  size_t i = 0, found = 0;
  for (auto _ : state) {
    const Text& t = c[i++ % c.size()];
    found += CodeExtractor::extract(t.body, t.sender).has_value();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["codes_per_text"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_Extract);

void BM_DeliveryMatcher(benchmark::State& state) {
  const auto& c = texts();
  PackageSources sources = PackageSources::builtIn();
  if (state.range(0)) {
    // A full downloaded list: 1000 senders and 1000 names.
    QJsonArray senders, names;
    for (int i = 0; i < 1000; ++i) {
      senders.append(QString::number(500000 + i));
      names.append(QStringLiteral("store number %1").arg(i));
    }
    sources = *PackageSources::fromRemote(QJsonObject{{"senders", senders}, {"names", names}});
  }
  size_t i = 0, shaped = 0;
  for (auto _ : state) {
    const Text& t = c[i++ % c.size()];
    shaped += DeliveryMatcher::isDeliveryShaped(t.sender, t.body, sources);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["shaped_per_text"] = double(shaped) / double(state.iterations());
}
BENCHMARK(BM_DeliveryMatcher)->Arg(0)->Arg(1)->ArgName("remote_list");

// One hostile delivery text: ten-digit numbers filling a single line with no carrier named
// after them, as the scan of chat.db meets it. The time must not grow with the text.
void BM_LongDeliveryText(benchmark::State& state) {
  QString text = QStringLiteral("Your package update: ");
  while (text.size() < state.range(0) * 1024) text += QStringLiteral("1234567890 ");
  bool shaped = false;
  for (auto _ : state) {
    shaped = DeliveryMatcher::isDeliveryShaped(QStringLiteral("44444"), text, PackageSources::builtIn());
    benchmark::DoNotOptimize(shaped);
  }
  if (shaped) state.SkipWithError("the text counted as a delivery");
}
BENCHMARK(BM_LongDeliveryText)->Arg(100)->Arg(200)->Arg(400)->ArgName("kb")->Unit(benchmark::kMillisecond);

qint64 monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// `older` rows of a year ago, as in a database that has kept years of texts.
void fillOlder(ChatDb& db, qint64 older) {
  if (older <= 0) return;
  ChatDb::Row person;
  person.guid = QStringLiteral("older-first");
  person.text = QStringLiteral("See you at the game tonight");
  person.sender = QStringLiteral("+14045550199");
  person.date = QDateTime::currentDateTimeUtc().addDays(-365);
  db.insert(person);
  const QByteArray fill =
      QStringLiteral(
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n LIMIT %1)"
          " INSERT INTO message (guid, text, handle_id, service, date, is_from_me)"
          " SELECT 'older-' || x, 'Running late, see you at the game tonight ' || x, 1, 'SMS', %2 + x, x % 2 FROM n")
          .arg(older - 1)
          .arg(ChatDb::nanoseconds(person.date))
          .toUtf8();
  db.exec(fill.constData());
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// One turn of the code watcher's reading with nothing new: the access probe and the read of
// the rows after the newest, each on a connection of its own, as the watcher does them.
void BM_WatcherTurn(benchmark::State& state) {
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Messages";
  qint64 last = 0;
  {
    ChatDb db(folder);
    fillOlder(db, state.range(0));
    ChatDb::Row r;
    r.guid = QStringLiteral("newest");
    r.text = QStringLiteral("Your code is 123456");
    r.sender = QStringLiteral("22000");
    last = db.insert(r);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(MessagesDB::access(folder));
    benchmark::DoNotOptimize(MessagesDB::incoming(last, 300, folder));
  }
}
BENCHMARK(BM_WatcherTurn)->Arg(0)->Arg(500000)->ArgName("older")->Unit(benchmark::kMicrosecond);

// One browser connected (so the watcher polls fast, as the application sets it), another
// process committing one code text at a time; each latency runs from the writer's commit to
// the code line read by the browser. `older` rows of a year ago are in chat.db first, as in a
// database that has kept years of texts.
void BM_EndToEnd(benchmark::State& state) {
  const int quickDelay = int(state.range(0));
  const int inserts = int(state.range(1));
  const qint64 older = state.range(2);
  std::vector<double> ms;
  for (auto _ : state) {
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/Messages";
    {
      ChatDb db(folder);
      fillOlder(db, older);
    }
    CodeBridge bridge(tmp.path() + "/support/ostrel-codes.sock", admitEveryPeer());
    bridge.start();
    BridgeClient client(bridge.path());
    SigninCodeWatcher watcher(bridge, folder, {}, quickDelay);
    watcher.setFast(true);
    watcher.setEnabled(true);
    if (!client.nextOf("hello", "granted")) return state.SkipWithError("no hello");
    QProcess writer;
    writer.start(CHATDB_WRITER, {folder});
    if (!writer.waitForReadyRead(5000)) return state.SkipWithError("writer did not start");
    writer.readLine();
    for (int i = 0; i < inserts; ++i) {
      const QString guid = QStringLiteral("bench-%1").arg(i);
      writer.write((guid + "\t22000\tYour code is " + QString::number(300000 + i) + "\n").toUtf8());
      if (!writer.waitForReadyRead(5000)) return state.SkipWithError("writer stalled");
      const QList<QByteArray> reply = writer.readLine().trimmed().split(' ');
      const auto line = client.nextOf("code", {}, 35000);
      const qint64 got = monotonicNs();
      if (!line || (*line)["code"].toString() != QString::number(300000 + i))
        return state.SkipWithError("code line missing");
      ms.push_back(double(got - reply.value(1).toLongLong()) / 1e6);
    }
    writer.closeWriteChannel();
    writer.waitForFinished(5000);
    bridge.stop();
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
  state.counters["inserts"] = double(ms.size());
}
// As built: early turns once the file events pause, the quick turn 250 ms after a change as the
// bound.
BENCHMARK(BM_EndToEnd)
    ->Args({250, 200, 0})
    ->Args({250, 200, 500000})
    ->ArgNames({"quick_ms", "n", "older"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

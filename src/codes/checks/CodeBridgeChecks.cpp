/*
 * Feeds made-up input to the code store, the bridge's JSON line, the hardening rule and the
 * argument-record parser, and returns pass/fail rows, each pairing a verdict with its label. No
 * bridge is started here. The store steps share one store and build on each other, so their order
 * matters. The last function differs in reading a live process, its own.
 */
#include "codes/checks/CodeBridgeChecks.h"

#include <unistd.h>

#include <QJsonObject>

#include "codes/CodeBridge.h"
#include "codes/CodeStore.h"

namespace codes::checks {

selftest::Rows codeStore() {
  selftest::Rows rows;
  const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1790000000, Qt::UTC);
  const SigninCode c{"a1", "482913", "Google", t0, std::nullopt};
  CodeStore s;

  // Both adds fall well inside the code's 600 seconds, so the second can only be turned down as a
  // duplicate, not for its age.
  const bool first = s.add(c, t0.addSecs(5));
  const bool second = s.add(c, t0.addSecs(6));
  rows.push_back({first && !second, "codes store: a code is kept once"});

  bool replayOk = false;
  {
    // 299 s and 301 s sit on either side of the 300-second replay window. The size test comes
    // first, so an empty answer fails the row and is never indexed.
    const auto at299 = s.replayable(t0.addSecs(299));
    if (at299.size() == 1 && at299[0].id == "a1") replayOk = s.replayable(t0.addSecs(301)).empty();
  }
  rows.push_back({replayOk, "codes store: a new client gets the last 5 minutes only"});

  {
    auto it = s.live().find("a1");
    const bool same = it != s.live().end() && it->second == c;
    // Pruning a copy, one second past the 600-second life, leaves "a1" in the original store for
    // the used step below.
    CodeStore copy = s;
    copy.prune(t0.addSecs(601));
    rows.push_back({same && copy.live().empty(), "codes store: a code expires 10 minutes after it was received"});
  }

  {
    // A fresh store, so the refusal cannot come from an id seen earlier: at 700 s the code has
    // been expired for 100 s.
    CodeStore other;
    const bool added = other.add({"old", "1111", "", t0, std::nullopt}, t0.addSecs(700));
    rows.push_back({!added, "codes store: an expired code is never added"});
  }

  {
    const bool marked = s.markUsed("a1", t0.addSecs(10));
    const bool gone = !s.live().count("a1");
    // At 11 s the code is still young and no longer live, so only a remembered id can turn it
    // down.
    const bool readded = s.add(c, t0.addSecs(11));
    rows.push_back({marked && gone && !readded, "codes store: used removes a code and it is never offered again"});
  }
  return rows;
}

}  // namespace codes::checks

namespace codes::checks {

selftest::Rows socketLine() {
  const QDateTime d = QDateTime::fromSecsSinceEpoch(1790000000, Qt::UTC);
  const CodeBridge a(QStringLiteral("/dev/null"), peer::configuredRequirement(), true);
  const QJsonObject email = a.line({"email:0123456789abcdef", "709439", "StubHub", d, QStringLiteral("email")});
  const CodeBridge b(QStringLiteral("/dev/null"), peer::configuredRequirement(), true);
  const QJsonObject text = b.line({"a1", "482913", "Google", d, std::nullopt});
  // The sizes catch stray members: six for a text, and "source" makes seven for an e-mail.
  const bool ok = email.value("source") == "email" && email.size() == 7 && !text.contains("source") && text.size() == 6;
  return {{ok, "email codes: the socket line carries source email for email codes and stays six fields for texts"}};
}

selftest::Rows peerHardening() {
  const QStringList P{"/Applications/Ostrel Browser.app/Contents/MacOS/Ostrel Browser"};
  selftest::Rows rows;
  rows.push_back(
      {!CodeBridge::hardeningRefusal(0x10001, {{"com.apple.security.cs.allow-jit", true}}, P, {"HOME=/Users/x"}),
       "codes peer: Ostrel started normally passes the hardening rule"});
  struct Case {
    const char* label;
    uint32_t flags;
    QVariantMap entitlements;
    QStringList argv;
    QStringList env;
  };
  // Each case departs in one respect from flags 0x10001, the bare path P and nothing else, so a
  // refusal points at that respect. 0x1 lacks the 0x10000 bit, and 0x10010001 adds 0x10000000.
  const Case cases[] = {
      {"ELECTRON_RUN_AS_NODE", 0x10001, {}, P, {"ELECTRON_RUN_AS_NODE=1"}},
      {"NODE_OPTIONS", 0x10001, {}, P, {"NODE_OPTIONS=--require /tmp/x.js"}},
      {"-e", 0x10001, {}, P + QStringList{"-e", "require('net')"}, {}},
      {"--inspect", 0x10001, {}, P + QStringList{"--inspect=9229"}, {}},
      {"a script", 0x10001, {}, P + QStringList{"/tmp/steal.js"}, {}},
      {"DYLD_", 0x10001, {}, P, {"DYLD_INSERT_LIBRARIES=/tmp/x.dylib"}},
      {"no hardened runtime", 0x1, {}, P, {}},
      {"debugged", 0x10010001, {}, P, {}},
      {"get-task-allow", 0x10001, {{"com.apple.security.get-task-allow", true}}, P, {}},
  };
  for (const Case& c : cases)
    rows.push_back({CodeBridge::hardeningRefusal(c.flags, c.entitlements, c.argv, c.env).has_value(),
                    QStringLiteral("codes peer: refused when ") + c.label});
  return rows;
}

selftest::Rows procArgsLayout() {
  QByteArray b;
  const int32_t argc = 2;
  b.append(reinterpret_cast<const char*>(&argc), 4);
  b += QByteArray("/bin/x") + QByteArray(3, '\0');
  // Starting from a QByteArray makes each '\0' append a byte; added to a bare literal it would be
  // pointer arithmetic. The count of 2 ends the arguments after "-e", and the extra final NUL must
  // not yield an empty environment entry.
  b += QByteArray("/bin/x") + '\0' + "-e" + '\0' + "ELECTRON_RUN_AS_NODE=1" + QByteArray(2, '\0');
  const auto parsed = CodeBridge::parseProcArgs(b);
  const bool ok =
      parsed && parsed->argv == QStringList{"/bin/x", "-e"} && parsed->env == QStringList{"ELECTRON_RUN_AS_NODE=1"};
  return {{ok, "codes peer: KERN_PROCARGS2 layout parses into argv and environment"}};
}

selftest::Rows ownArguments(const QString& expectedArgument) {
  const auto own = CodeBridge::processArguments(getpid());
  // The match is on a whole argument, not part of one, and a process started with an empty
  // environment fails the row.
  const bool ok = own && own->argv.contains(expectedArgument) && !own->env.isEmpty();
  return {{ok, "codes peer: this process's own arguments read back live"}};
}

}  // namespace codes::checks

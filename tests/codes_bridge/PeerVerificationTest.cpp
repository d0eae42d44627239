/*
 * Checks how a peer process is judged before the code bridge trusts it: from its signing flags,
 * entitlements, arguments and environment, from the raw argument record those are read from, and
 * from the file it runs. The hardening and parsing tests feed literal tables to static CodeBridge
 * functions, so they need no second process. The identity tests take the test process itself as
 * the live subject and compare results with what the system reports about it. Requirement text is
 * compiled first and then checked against a Guest, with status codes telling the outcomes apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include "codes/CodeBridge.h"
#include "codes/checks/CodeBridgeChecks.h"
#include "platform/CodeIdentity.h"

using codes::CodeBridge;
namespace CI = platform::CodeIdentity;

namespace {
// Stands for an ordinary command line holding just the program's path; rows append to it with P +
// QStringList{...}, which leaves this list unchanged.
const QStringList P{"/opt/ostrel/ostrel"};
// Builds a raw argument record: a four-byte count in the machine's own byte order, then the given
// bytes. The count is not tied to the strings in rest, which lets rows claim too many, too few or
// a negative number.
QByteArray record(int32_t argc, const QByteArray& rest) {
  return QByteArray(reinterpret_cast<const char*>(&argc), 4) + rest;
}
}  // namespace

// Runs the program's own self-test rows under the test runner, joined into one list so that a
// failing row is reported by its name.
TEST(PeerHardening, SelfTestRowsPass) {
  selftest::Rows rows = codes::checks::peerHardening();
  for (const auto& r : codes::checks::procArgsLayout()) rows.push_back(r);
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
}

TEST(PeerHardening, RefusalTextsInRuleOrder) {
  struct Case {
    // The rows fix the meaning by difference: 0x10001 passes, without 0x1 the signature text comes
    // back, without 0x10000 the runtime text, and adding 0x4 or 0x10000000 gives the debugging
    // text.
    uint32_t flags;
    // The value counts as well as the key: get-task-allow passes as false and as the string
    // "true", while the dyld entitlement set to boolean true is refused.
    QVariantMap ent;
    // Options are reported without their value, so --inspect-brk=9229 gives "started with
    // --inspect-brk". A bare word ending in .js counts as a script whatever its case, but the same
    // ending inside an option's value does not.
    QStringList argv;
    // Judged by variable name: LD_AUDIT with no equals sign and LD_LIBRARY_PATH with an empty
    // value are both refused, while XLD_PRELOAD passes because the match does not start mid-name.
    QStringList env;
    // Empty means the peer passes; otherwise the exact text is compared, so rewording a refusal
    // means changing its row here.
    std::optional<QString> refusal;
  };
  const QVariantMap jit{{"com.apple.security.cs.allow-jit", true}};
  const Case cases[] = {
      {0x10001, jit, P, {"HOME=/x"}, std::nullopt},
      {0x10000, {}, P, {}, QString("signature no longer valid")},
      {0x1, {}, P, {}, QString("no hardened runtime")},
      {0x10005, {}, P, {}, QString("debuggable or debugged")},
      {0x10010001, {}, P, {}, QString("debuggable or debugged")},
      {0x10001, {{"com.apple.security.get-task-allow", false}}, P, {}, std::nullopt},
      {0x10001, {{"com.apple.security.get-task-allow", "true"}}, P, {}, std::nullopt},
      {0x10001,
       {{"com.apple.security.cs.allow-dyld-environment-variables", true}},
       P,
       {},
       QString("entitlement com.apple.security.cs.allow-dyld-environment-variables")},
      {0x10001, {}, P, {"ELECTRON_RUN_AS_NODE=1"}, QString("started with ELECTRON_RUN_AS_NODE")},
      {0x10001, {}, P, {"NODE_OPTIONS=--require /tmp/x.js"}, QString("started with NODE_OPTIONS")},
      {0x10001, {}, P, {"DYLD_INSERT_LIBRARIES=/tmp/x.dylib"}, QString("started with DYLD_INSERT_LIBRARIES")},
      {0x10001, {}, P, {"A=1", "LD_PRELOAD=/tmp/x.so"}, QString("started with LD_PRELOAD")},
      {0x10001, {}, P, {"LD_AUDIT"}, QString("started with LD_AUDIT")},
      {0x10001, {}, P, {"LD_LIBRARY_PATH="}, QString("started with LD_LIBRARY_PATH")},
      {0x10001, {}, P, {"LD_BIND_NOW=1"}, QString("started with LD_BIND_NOW")},
      {0x10001, {}, P, {"GTK_MODULES=x"}, QString("started with GTK_MODULES")},
      {0x10001, {}, P, {"GTK3_MODULES=x"}, QString("started with GTK3_MODULES")},
      {0x10001, {}, P, {"GTK_PATH=/x"}, QString("started with GTK_PATH")},
      {0x10001, {}, P, {"GIO_EXTRA_MODULES=/x"}, QString("started with GIO_EXTRA_MODULES")},
      {0x10001, {}, P, {"QT_PLUGIN_PATH=/x"}, QString("started with QT_PLUGIN_PATH")},
      {0x10001, {}, P, {"GCONV_PATH=/x"}, QString("started with GCONV_PATH")},
      // Names that choose among installed modules, or merely resemble a refused one, load nothing new.
      {0x10001,
       {},
       P,
       {"XLD_PRELOAD=1", "GTK_IM_MODULE=ibus", "GTK_THEME=Adwaita", "QT_QPA_PLATFORMTHEME=gtk3"},
       std::nullopt},
      {0x10001, {}, P + QStringList{"--inspect-brk=9229"}, {}, QString("started with --inspect-brk")},
      {0x10001,
       {},
       P + QStringList{"--remote-debugging-port=9222"},
       {},
       QString("started with --remote-debugging-port")},
      {0x10001, {}, P + QStringList{"--js-flags=--expose-gc"}, {}, QString("started with --js-flags")},
      {0x10001, {}, P + QStringList{"App.JS"}, {}, QString("started with a script")},
      {0x10001, {}, P + QStringList{"--profile=x.js", "https://example.com"}, {}, std::nullopt},
      {0x10001, {}, QStringList{"-e"}, {}, std::nullopt},  // the program's own path is never judged
      {0x10001, {}, {}, {}, std::nullopt},
      // The environment is judged before the arguments.
      {0x10001, {}, P + QStringList{"--inspect"}, {"NODE_OPTIONS=1"}, QString("started with NODE_OPTIONS")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CodeBridge::hardeningRefusal(c.flags, c.ent, c.argv, c.env), c.refusal)
        << c.argv.join(' ').toStdString() << " / " << c.env.join(' ').toStdString();
}

// Parsing skips the path and its NUL padding, takes as many strings as the count says for argv and
// leaves the following ones to env. Too few strings for the count yields no result rather than a
// shortened list.
TEST(PeerHardening, ArgumentRecordsParseOrAreRefused) {
  struct Case {
    QByteArray bytes;
    std::optional<codes::peer::ProcessArguments> out;
  };
  using PA = codes::peer::ProcessArguments;
  // After the path and three NULs come three strings: a, b and HOME=/x. Count 2 therefore leaves
  // HOME=/x to the environment, 3 takes it as an argument, and 4 cannot be met.
  const QByteArray body = QByteArray("/bin/x") + QByteArray(3, '\0') + "a" + '\0' + "b" + '\0' + "HOME=/x" + '\0';
  const Case cases[] = {
      {record(2, body), PA{{"a", "b"}, {"HOME=/x"}}},
      {record(2, body.left(body.size() - 1)), PA{{"a", "b"}, {"HOME=/x"}}},  // a last string without its NUL
      {record(3, body), PA{{"a", "b", "HOME=/x"}, {}}},
      {record(4, body), std::nullopt},
      {record(4096, body), std::nullopt},
      {record(-1, body), std::nullopt},
      {record(0, body), PA{{}, {"a", "b", "HOME=/x"}}},
      {record(0, "/bin/x"), PA{}},                     // ends inside the path
      {record(0, QByteArray("/bin/x\0\0", 8)), PA{}},  // ends inside the padding
      {record(1, "/bin/x"), std::nullopt},
      {record(2, QByteArray("/x\0a\0\0b\0", 8)), std::nullopt},  // an empty string ends the record
      {QByteArray("\x01\0\0\0", 4), std::nullopt},
      {QByteArray(), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = CodeBridge::parseProcArgs(c.bytes);
    // Must stop the test on a mismatch, since the lines below dereference both optionals. The
    // bytes are shown as hex because they contain NULs.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.bytes.toHex().toStdString();
    if (got) {
      EXPECT_EQ(got->argv, c.out->argv);
      EXPECT_EQ(got->env, c.out->env);
    }
  }
  // An argument that is not valid UTF-8 must still parse, decoded just as QString::fromUtf8 does
  // it. The explicit length of 8 keeps the embedded NULs, at which a plain literal would be cut
  // off.
  const auto bad = CodeBridge::parseProcArgs(record(1, QByteArray("/x\0\0\xff\xfe"
                                                                  "ok",
                                                                  8)));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->argv.value(0), QString::fromUtf8("\xff\xfe"
                                                  "ok"));
}

TEST(PeerHardening, OwnArgumentsReadBackLive) {
  // Qt's arguments() needs a living QCoreApplication, so the test program has to create one before
  // this runs.
  for (const auto& r : codes::checks::ownArguments(QCoreApplication::arguments().value(0))) EXPECT_TRUE(r.ok);
  // Zero and negative numbers name no single process, so they must give an empty result.
  EXPECT_FALSE(CodeBridge::processArguments(0));
  EXPECT_FALSE(CodeBridge::processArguments(-5));
}

// Covers the grammar alone: quoted absolute paths with escaped quotes, 64-digit digests in either
// letter case, and clauses joined by "and". Nothing is compared with a process here.
TEST(CodeIdentity, RequirementLanguage) {
  struct Case {
    const char* text;
    bool compiles;
  };
  const Case cases[] = {
      {R"(path "/usr/lib/ostrel-browser/ostrel" and owner root)", true},
      {R"(owner root)", true},
      {R"(sha256 "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")", true},
      {R"(path "/a \"b\"" and sha256 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")", true},
      {"", false},
      {"always", false},
      {"owner root and", false},
      {"owner nobody", false},
      {R"(path "relative/x")", false},
      {R"(path "/x)", false},
      {R"(path /x)", false},
      {R"(sha256 "abc")", false},
      {R"(path "/x" or owner root)", false},
      {R"(identifier "com.ostrel.browser" and anchor apple)", false},
  };
  // The build's own requirement survives the trip through the build configuration.
  int configured = 99;
  EXPECT_TRUE(CI::Requirement::compile(codes::peer::configuredRequirement(), &configured))
      << codes::peer::configuredRequirement().toStdString();
  // The quotes are what a build configuration could strip on the way, so their presence is checked
  // apart from the text compiling.
  EXPECT_TRUE(codes::peer::configuredRequirement().contains('"'));
  for (const Case& c : cases) {
    // Starts at 99 so that the comparison below depends on compile writing a status on success and
    // on failure alike.
    int status = 99;
    EXPECT_EQ(CI::Requirement::compile(c.text, &status).has_value(), c.compiles) << c.text;
    EXPECT_EQ(status, c.compiles ? CI::ok : CI::badSyntax) << c.text;
  }
}

TEST(CodeIdentity, ClausesAgainstThisProcess) {
  int status = -1;
  const auto self = CI::Guest::forPid(getpid(), &status);
  ASSERT_TRUE(self) << status;
  const QString exe = QString::fromStdString(self->executable());
  EXPECT_EQ(exe, QFile::symLinkTarget("/proc/self/exe"));
  ASSERT_TRUE(self->startTime());
  EXPECT_LE(*self->startTime(), CI::bootTicksNow());
  // The fallback of -1 keeps a failed read apart from 0, which means no tracer; run under a
  // debugger, this expectation does not hold.
  EXPECT_EQ(self->tracerPid(&status).value_or(-1), 0);

  // The descriptor belongs to the caller, so it is closed here once the digest has been taken
  // through it.
  const int fd = self->openImage();
  ASSERT_GE(fd, 0);
  const std::string digest = CI::sha256Hex(fd);
  close(fd);
  ASSERT_EQ(digest.size(), 64u);

  // Compiles a requirement and checks it against this process. If the text does not compile, the
  // failure is recorded and the compile status returned, so no empty optional is dereferenced.
  auto check = [&](const QString& text) {
    int st = 0;
    const auto r = CI::Requirement::compile(text, &st);
    EXPECT_TRUE(r) << text.toStdString();
    return r ? r->check(*self) : st;
  };
  EXPECT_EQ(check(QStringLiteral("path \"%1\"").arg(exe)), CI::ok);
  EXPECT_EQ(check(QStringLiteral("path \"%1x\"").arg(exe)), CI::wrongPath);
  EXPECT_EQ(check(QStringLiteral("sha256 \"%1\"").arg(QString::fromStdString(digest))), CI::ok);
  // The path clause holds and the digest is well formed but different, so the result has to come
  // from the second clause.
  EXPECT_EQ(check(QStringLiteral("path \"%1\" and sha256 \"%2\"").arg(exe, QString(64, '0'))), CI::digestMismatch);
  // Who owns the test binary depends on where it was built, so the expected code is derived from
  // systemOwned instead of being fixed.
  EXPECT_EQ(check("owner root"), CI::systemOwned(exe.toStdString()) ? CI::ok : CI::notSystemOwned);

  EXPECT_FALSE(CI::Guest::forPid(0, &status));
  EXPECT_FALSE(CI::Guest::forPid(-1, &status));
}

TEST(CodeIdentity, SystemOwnershipWalksEveryFolder) {
  EXPECT_TRUE(CI::systemOwned("/"));
  if (CI::systemOwned("/usr/bin/env")) SUCCEED();
  QTemporaryDir dir;  // under /tmp, writable by everyone
  const std::string file = (dir.path() + "/x").toStdString();
  QFile f(QString::fromStdString(file));
  // The file has to exist, because a missing path also answers false and would hide what is being
  // tested.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  // When the test runs as root, the file and its folder belong to root too, so a folder further up
  // has to decide the answer.
  EXPECT_FALSE(CI::systemOwned(file));
  EXPECT_FALSE(CI::systemOwned("relative/x"));
  EXPECT_FALSE(CI::systemOwned("/no/such/file"));
  const std::string link = (dir.path() + "/l").toStdString();
  ASSERT_EQ(symlink("/usr/bin/env", link.c_str()), 0);
  // The link points at a system program but lies in the temporary folder, so judging the target
  // alone would not be enough.
  EXPECT_FALSE(CI::systemOwned(link));
}

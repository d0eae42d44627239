/*
 * Checks Ed25519 signing and the folder seal built on it, using small bundles made in temporary
 * folders. The seal tests share one order: build the bundle, seal it with a fresh private key,
 * alter it or leave it alone, then verify. A table pairs each kind of tampering with the status,
 * and where it matters the exact detail text, that verification must report.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "platform/CodeSeal.h"

using namespace platform::CodeIdentity;

namespace {
// The chmod sets the exact mode whatever the umask, and also on a file that already existed, whose
// old mode a truncating open would keep. A failed ASSERT returns from this helper only, so the
// caller runs on with the file unwritten.
void put(const QString& path, const QByteArray& bytes, int mode = 0644) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
  f.close();
  ::chmod(QFile::encodeName(path).constData(), mode);
}

// The resource names hold spaces, a percent sign and a newline, so sealing and verifying must cope
// with paths that would break a plain line-based listing.
QString makeBundle(const QTemporaryDir& dir) {
  const QString b = dir.filePath("Tidewick.app");
  put(b + "/Contents/Info", "CFBundleExecutable=tidewick\n");
  put(b + "/Contents/MacOS/tidewick", "#!/bin/sh\nexit 0\n", 0755);
  put(b + "/Contents/Resources/name with space %.txt", "x");
  put(b + "/Contents/Resources/line\nbreak", "y");
  return b;
}
}  // namespace

TEST(Seal, Ed25519SignsAndVerifiesAndRefusesOtherKeysAndMessages) {
  const QByteArray a = Ed25519::generatePrivateKeyPem(), b = Ed25519::generatePrivateKeyPem();
  const QByteArray sig = Ed25519::sign(a, "message");
  ASSERT_EQ(sig.size(), 64);
  EXPECT_TRUE(Ed25519::verify(Ed25519::publicKeyOf(a), "message", sig));
  EXPECT_FALSE(Ed25519::verify(Ed25519::publicKeyOf(b), "message", sig));
  EXPECT_FALSE(Ed25519::verify(Ed25519::publicKeyOf(a), "messagE", sig));
  // One byte short of the 64 a signature has: a truncated signature must be refused, not read past
  // its end.
  EXPECT_FALSE(Ed25519::verify(Ed25519::publicKeyOf(a), "message", sig.left(63)));
  EXPECT_TRUE(Ed25519::publicKeyOf("not a key").isEmpty());
}

TEST(Seal, ASealedBundleVerifiesAndNamesItsSigner) {
  QTemporaryDir dir;
  const QString b = makeBundle(dir);
  const QByteArray key = Ed25519::generatePrivateKeyPem();
  QString why;
  ASSERT_TRUE(writeSeal(b, key, &why)) << why.toStdString();
  const SealCheck c = verifySeal(b);
  EXPECT_TRUE(c.ok()) << c.detail.toStdString();
  EXPECT_EQ(c.keyHex, QString::fromLatin1(Ed25519::publicKeyOf(key).toHex()));
  // The short form is the first 16 hex digits, which are 8 bytes of the key, followed by an
  // ellipsis character.
  EXPECT_EQ(shortKey(c.keyHex), c.keyHex.left(16) + QChar(0x2026));
}

TEST(Seal, AnyChangeToTheFolderBreaksTheSeal) {
  struct Case {
    const char* name;
    std::function<void(const QString&)> change;
    SealCheck::Status expect;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"extra file", [](const QString& b) { put(b + "/Contents/MacOS/extra", "x"); }, SealCheck::Mismatch,
       "unlisted: Contents/MacOS/extra"},
      {"extra folder", [](const QString& b) { QDir().mkpath(b + "/Contents/Plugins"); }, SealCheck::Mismatch,
       "unlisted: Contents/Plugins"},
      {"missing file", [](const QString& b) { QFile::remove(b + "/Contents/Info"); }, SealCheck::Mismatch,
       "missing: Contents/Info"},
      {"changed byte", [](const QString& b) { put(b + "/Contents/MacOS/tidewick", "#!/bin/sh\nexit 1\n", 0755); },
       SealCheck::Mismatch, "changed: Contents/MacOS/tidewick"},
      {"changed mode", [](const QString& b) { ::chmod(QFile::encodeName(b + "/Contents/Info").constData(), 0755); },
       SealCheck::Mismatch, "changed: Contents/Info"},
      {"file swapped for a link",
       [](const QString& b) {
         // symlink fails when the path exists, so the file has to go first.
         QFile::remove(b + "/Contents/Info");
         ::symlink("/etc/passwd", QFile::encodeName(b + "/Contents/Info").constData());
       },
       SealCheck::Mismatch, "a link at Contents/Info"},
      {"fifo", [](const QString& b) { ::mkfifo(QFile::encodeName(b + "/Contents/pipe").constData(), 0644); },
       SealCheck::Mismatch, "neither a file nor a folder at Contents/pipe"},
      {"extra file in the seal folder", [](const QString& b) { put(b + "/Contents/Seal/payload", "x"); },
       SealCheck::Mismatch, "Contents/Seal/payload is not part of a seal"},
      {"manifest edited",
       [](const QString& b) {
         // Appending leaves the signature as it was, so the result is BadSignature rather than a
         // complaint about the added entry.
         QFile f(b + "/Contents/Seal/manifest");
         f.open(QIODevice::Append);
         f.write("f 0644 00 Contents/added\n");
       },
       SealCheck::BadSignature, ""},
      {"no seal", [](const QString& b) { QDir(b + "/Contents/Seal").removeRecursively(); }, SealCheck::NotSealed, ""},
      {"signature garbled", [](const QString& b) { put(b + "/Contents/Seal/signature", "ed25519 zz\nAAAA\n"); },
       SealCheck::Malformed, ""},
  };
  const QByteArray key = Ed25519::generatePrivateKeyPem();
  for (const Case& c : cases) {
    // Each case gets its own sealed bundle, so one change can't show up in the next case's result.
    QTemporaryDir dir;
    const QString b = makeBundle(dir);
    ASSERT_TRUE(writeSeal(b, key, nullptr));
    c.change(b);
    const SealCheck r = verifySeal(b);
    EXPECT_EQ(r.status, c.expect) << c.name << ": " << r.detail.toStdString();
    // An empty detail means only the status is compared.
    if (*c.detail) {
      EXPECT_EQ(r.detail, QString::fromLatin1(c.detail)) << c.name;
    }
  }
}

TEST(Seal, TheBundleItselfMustNotBeALink) {
  QTemporaryDir dir;
  const QString b = makeBundle(dir);
  ASSERT_TRUE(writeSeal(b, Ed25519::generatePrivateKeyPem(), nullptr));
  // Asserted because a link that was never made would also fail verification, and the next check
  // would pass for the wrong reason.
  ASSERT_EQ(::symlink(QFile::encodeName(b).constData(), QFile::encodeName(dir.filePath("Link.app")).constData()), 0);
  EXPECT_FALSE(verifySeal(dir.filePath("Link.app")).ok());
  EXPECT_TRUE(verifySeal(b).ok());
}

// tidewick-seal: makes keys, seals a bundle, zips it and signs the archive for the update feed.
//   tidewick-seal keygen <key-file>                 new Ed25519 key (0600); prints its public key
//   tidewick-seal pubkey <key-file>                 prints the public key in hex
//   tidewick-seal seal <bundle> <key-file>          sets modes as the updater unpacks them, seals
//   tidewick-seal verify <bundle> [<public-hex>...] exit 0 when sealed (by one of the keys given)
//   tidewick-seal zip <bundle> <out.zip>            the bundle folder as a zip
//   tidewick-seal sign <file> <key-file>            prints the base64 signature of the file
//   tidewick-seal release <bundle> <key-file> <out-dir> <app-key> [<feed-base>]
//                                                   seal, zip, sign; writes the feed document when
//                                                   a feed base is given
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "platform/Bundle.h"
#include "platform/CodeSeal.h"
#include "updater/tools/ZipWriter.h"

namespace {
using namespace platform::CodeIdentity;

// Returns 1, so a command can end with "return fail(...)" and that value becomes the exit code.
int fail(const QString& why) {
  std::fprintf(stderr, "tidewick-seal: %s\n", qPrintable(why));
  return 1;
}

// Only a failed open gives nullopt. An empty file gives an empty array, so callers still check
// what they make from the bytes.
std::optional<QByteArray> readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  return f.readAll();
}

// Removing the old file first lets O_EXCL insist on a new one, so the mode applies from creation
// and a private key is at no moment readable more widely than 0600. A symbolic link at the path is
// replaced, not followed.
bool writeFile(const QString& path, const QByteArray& bytes, int mode) {
  QFile::remove(path);
  const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  qsizetype done = 0;
  // write may take fewer bytes than asked, so each round goes on from what is done: 10 bytes of
  // which 4 are taken leave 6 for the next call.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  // The umask can clear bits from the mode passed to open: under 077, 0644 would become 0600.
  // fchmod sets the exact mode.
  return ::fchmod(fd, mode) == 0 && ::close(fd) == 0;
}

// The modes the updater gives what it unpacks, so a sealed bundle still verifies afterwards.
bool normaliseModes(const QString& bundle, QString* why) {
  // Hidden brings in dot files, and System brings in sockets, pipes and broken links, so the type
  // check below sees them too instead of passing them over.
  QDirIterator it(bundle, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  ::chmod(QFile::encodeName(bundle).constData(), 0755);
  while (it.hasNext()) {
    const QString p = it.next();
    struct stat st {};
    // lstat looks at a link itself, so a link is refused below. stat would follow it, and chmod
    // would then change a target that may lie outside the bundle. A failure here leaves why empty,
    // and seal supplies the message.
    if (::lstat(QFile::encodeName(p).constData(), &st) != 0) return false;
    mode_t mode;
    // Any one execute bit makes a file executable for all: 0700 becomes 0755, while 0600 and 0664
    // become 0644.
    if (S_ISDIR(st.st_mode)) mode = 0755;
    else if (S_ISREG(st.st_mode)) mode = (st.st_mode & 0111) ? 0755 : 0644;
    else {
      *why = p + " is neither a file nor a folder; a bundle holds only those";
      return false;
    }
    if (::chmod(QFile::encodeName(p).constData(), mode) != 0) return false;
  }
  return true;
}

// The bundle folder itself first, then everything in it, each named from the bundle's own name.
QByteArray zipBundle(const QString& bundle, QString* why) {
  // An empty array is the sign of failure to the callers, which write nothing in that case.
  const auto below = zipwriter::entriesBelow(bundle, why);
  if (!below) return {};
  const QString name = QFileInfo(bundle).fileName();
  QList<zipwriter::Entry> entries{{name, zipwriter::Entry::Folder, {}, 0755}};
  for (zipwriter::Entry e : *below) {
    // For a bundle at out/App.app, an entry Contents/Info becomes App.app/Contents/Info, so the
    // archive unpacks to a single folder.
    e.name = name + u'/' + e.name;
    entries << e;
  }
  return zipwriter::zip(entries);
}

int seal(const QString& bundle, const QString& keyFile) {
  const auto key = readFile(keyFile);
  if (!key) return fail("cannot read the key file " + keyFile);
  QString why;
  if (!normaliseModes(bundle, &why)) return fail(why.isEmpty() ? "cannot set the modes in " + bundle : why);
  // Sealing comes after the modes are set; changing them later could make the seal fail to verify.
  if (!writeSeal(bundle, *key, &why)) return fail(why);
  std::printf("sealed %s with key %s\n", qPrintable(bundle),
              qPrintable(shortKey(QString::fromLatin1(Ed25519::publicKeyOf(*key).toHex()))));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The program name is dropped, so a[0] is the command and a.size() counts it: "pubkey key.pem"
  // has size 2.
  const QStringList a = app.arguments().mid(1);
  const QString cmd = a.value(0);
  if (cmd == "keygen" && a.size() == 2) {
    const QByteArray pem = Ed25519::generatePrivateKeyPem();
    // writeFile deletes whatever is at its path, so without this check a second keygen would
    // destroy the existing private key.
    if (QFileInfo::exists(a[1])) return fail(a[1] + " exists already");
    if (pem.isEmpty() || !writeFile(a[1], pem, 0600)) return fail("cannot write " + a[1]);
    std::printf("%s\n", Ed25519::publicKeyOf(pem).toHex().constData());
    return 0;
  }
  if (cmd == "pubkey" && a.size() == 2) {
    const auto key = readFile(a[1]);
    // An unreadable file and one without a usable key both leave pub empty, hence the one message
    // for both.
    const QByteArray pub = key ? Ed25519::publicKeyOf(*key) : QByteArray();
    if (pub.isEmpty()) return fail(a[1] + " holds no Ed25519 private key");
    std::printf("%s\n", pub.toHex().constData());
    return 0;
  }
  if (cmd == "seal" && a.size() == 3) return seal(a[1], a[2]);
  if (cmd == "verify" && a.size() >= 2) {
    const SealCheck c = verifySeal(a[1]);
    if (!c.ok()) return fail("not sealed: " + c.detail);
    // With no keys given, a valid seal by any key passes. Hex digits match in either case.
    const QStringList keys = a.mid(2);
    if (!keys.isEmpty() && !keys.contains(c.keyHex, Qt::CaseInsensitive))
      return fail("sealed by " + c.keyHex + ", which is not given");
    std::printf("sealed by %s\n", qPrintable(c.keyHex));
    return 0;
  }
  if (cmd == "zip" && a.size() == 3) {
    QString why;
    const QByteArray zip = zipBundle(a[1], &why);
    if (zip.isEmpty()) return fail(why.isEmpty() ? "cannot zip " + a[1] : why);
    if (!writeFile(a[2], zip, 0644)) return fail("cannot write " + a[2]);
    return 0;
  }
  if (cmd == "sign" && a.size() == 3) {
    const auto file = readFile(a[1]);
    const auto key = readFile(a[2]);
    const QByteArray sig = file && key ? Ed25519::sign(*key, *file) : QByteArray();
    if (sig.isEmpty()) return fail("cannot sign " + a[1]);
    std::printf("%s\n", sig.toBase64().constData());
    return 0;
  }
  if (cmd == "release" && (a.size() == 5 || a.size() == 6)) {
    const QString &bundle = a[1], &keyFile = a[2], &outDir = a[3], &appKey = a[4];
    const QString feedBase = a.value(5);
    // Sealing comes before zipping, so the archive carries the seal. Any non-zero result ends the
    // release before an archive is written.
    if (const int rc = seal(bundle, keyFile)) return rc;
    const QMap<QString, QString> info = platform::Bundle::readInfo(bundle + "/Contents/Info");
    const QString version = info.value("CFBundleShortVersionString"), build = info.value("CFBundleVersion");
    if (version.isEmpty() || build.isEmpty()) return fail(bundle + "/Contents/Info has no version or build");
    QString why;
    const QByteArray zip = zipBundle(bundle, &why);
    if (zip.isEmpty()) return fail(why);
    // App.app with version 1.2 and build 34 gives App-1.2-34.zip.
    const QString name = QStringLiteral("%1-%2-%3.zip").arg(QFileInfo(bundle).completeBaseName(), version, build);
    QDir().mkpath(outDir);
    if (!writeFile(outDir + "/" + name, zip, 0644)) return fail("cannot write " + outDir + "/" + name);
    const auto key = readFile(keyFile);
    // The signature and the digest are both taken from the same bytes that were written as the
    // archive; zipping again for either could give different ones.
    const QByteArray sig = Ed25519::sign(*key, zip).toBase64();
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex());
    std::printf("%s: %lld bytes, sha256 %s\nsignature %s\n", qPrintable(name), qlonglong(zip.size()),
                qPrintable(digest), sig.constData());
    // The archive is already in outDir, so leaving out the feed base still counts as success.
    if (feedBase.isEmpty()) {
      std::printf("no feed base: place the archive and write its feed document by hand\n");
      return 0;
    }
    if (!feedBase.startsWith("https://")) return fail("the feed base must be an https address");
    // The url puts the archive in the app key's folder under the feed base, beside appcast.json,
    // so both are published there. The base is given without a trailing slash, as one is added
    // here.
    const QJsonObject feed{{"version", version},
                           {"build", build},
                           {"url", feedBase + "/" + appKey + "/" + name},
                           {"sha256", digest},
                           {"signature", QString::fromLatin1(sig)}};
    if (!writeFile(outDir + "/appcast.json", QJsonDocument(feed).toJson(), 0644))
      return fail("cannot write the feed document");
    std::printf("feed document %s/appcast.json, to publish at %s/%s/appcast.json\n", qPrintable(outDir),
                qPrintable(feedBase), qPrintable(appKey));
    return 0;
  }
  // Unknown commands and wrong argument counts both end up here; exit code 2 tells them from a
  // command that ran and failed with 1.
  std::fputs("usage: tidewick-seal keygen|pubkey|seal|verify|zip|sign|release ... (see the source's first lines)\n",
             stderr);
  return 2;
}

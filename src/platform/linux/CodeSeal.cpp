/*
 * Seals a bundle folder and checks that seal later. A walk through open folder descriptors turns
 * the tree into a sorted map of kind, mode and digest, which is rendered to canonical manifest
 * bytes and signed with Ed25519. Writing first clears the old seal, then walks, signs and stores
 * both files in Contents/Seal. Checking reads those two files, verifies the signature, walks again
 * and compares the fresh rendering with the signed bytes. Both directions share the same walk and
 * rendering, so a change to either alters what existing seals are compared with.
 */
#include "platform/CodeSeal.h"

#include "platform/CodeIdentity.h"
#include "platform/OwnedFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::CodeIdentity {

namespace {

// Written by render and required by verifySeal, so changing this text makes existing seals
// Malformed.
constexpr char kHeader[] = "tidewick-seal 1\n";
constexpr char kSealDir[] = "Contents/Seal";
constexpr int kMaxDepth = 64;
constexpr size_t kMaxEntries = 200000;
constexpr qint64 kMaxManifest = 32LL * 1024 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Returns null for text that does not parse and for keys of another type, such as RSA, so callers
// can count on the 32-byte key and 64-byte signature sizes.
Pkey readPrivate(const QByteArray& pem) {
  // The BIO reads from pem's own buffer without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

using Fd = OwnedFd;

// Bytes that would break a manifest line are written as %XX.
std::string escapePath(const std::string& p) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and fall
  // under 0x20.
  for (unsigned char c : p) {
    // A newline in a name would start a new manifest line: "a\nb" becomes "a%0Ab". The percent
    // sign is escaped too ("50%" becomes "50%25"), so decoding gives back the same name. Spaces
    // stay, because the path is the last field of its line.
    if (c < 0x20 || c == 0x7f || c == '%') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

struct Entry {
  char kind;  // 'd' or 'f'
  unsigned mode;
  std::string digest;  // "-" for folders
};
using Tree = std::map<std::string, Entry>;

// Good for one walk: tree fills up as the recursion goes and is partial after a failure, when
// error holds the reason.
struct Walker {
  Tree tree;
  std::string error;

  // Walks the folder open on `dir`, whose path inside the bundle is `prefix` (empty at the top).
  bool walk(int dir, const std::string& prefix, int depth) {
    if (depth > kMaxDepth) return fail("folders nested too deeply at " + prefix);
    // closedir also closes the descriptor its stream was made from, so the stream gets a copy and
    // `dir` stays open for the fstatat and openat calls below.
    const int copy = ::dup(dir);
    if (copy < 0) return fail("cannot read " + shown(prefix));
    DIR* d = ::fdopendir(copy);
    if (!d) {
      ::close(copy);
      return fail("cannot read " + shown(prefix));
    }
    // The names are collected and the stream closed before descending, so a deep tree does not
    // hold a directory stream open at each level.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; a cleared errno is what tells the two
    // apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(n);
    }
    const bool readOk = errno == 0;
    ::closedir(d);
    if (!readOk) return fail("cannot read " + shown(prefix));
    // The map orders the manifest by itself; sorting here makes the walk visit names in a fixed
    // order, so a bundle with several problems reports the same one first.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string path = prefix.empty() ? n : std::string(prefix).append("/").append(n);
      // The manifest cannot hold its own digest, so the seal folder gets no entry and its contents
      // are checked by name instead. The whole path is compared: a folder called Seal anywhere
      // else is walked like the rest.
      if (path == kSealDir) {
        if (!checkSealFolder(dir, n)) return false;
        continue;
      }
      // Tested before adding: entry 200000 still fits, the next one fails.
      if (tree.size() >= kMaxEntries) return fail("too many entries");
      struct stat st {};
      if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("cannot read " + path);
      if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        // The name could point to something else between the look and the open. Matching inode and
        // device show that the opened folder is the one examined.
        if (sub.fd < 0 || ::fstat(sub.fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
          return fail("cannot read " + path);
        tree[path] = {'d', unsigned(now.st_mode & 07777), "-"};
        if (!walk(sub.fd, path, depth + 1)) return false;
      } else if (S_ISREG(st.st_mode)) {
        // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place; the S_ISREG
        // test on the open descriptor then refuses it.
        Fd f(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat now {};
        if (f.fd < 0 || ::fstat(f.fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev)
          return fail("cannot read " + path);
        const std::string digest = sha256Hex(f.fd);
        // An empty digest counts as a failed read, so no line goes into the manifest with a blank
        // field.
        if (digest.empty()) return fail("cannot read " + path);
        tree[path] = {'f', unsigned(now.st_mode & 07777), digest};
      } else {
        // Links, pipes, sockets and devices have no manifest form, so one of them makes the whole
        // walk fail rather than being left out unnoticed.
        return fail(std::string(S_ISLNK(st.st_mode) ? "a link" : "neither a file nor a folder") + " at " + path);
      }
    }
    return true;
  }

  // The seal's own folder holds its two files and nothing else.
  bool checkSealFolder(int parent, const std::string& name) {
    Fd sub(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) return fail(std::string("the seal folder is not a folder"));
    DIR* d = ::fdopendir(::dup(sub.fd));
    if (!d) return fail(std::string("cannot read the seal folder"));
    bool ok = true;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // The name is judged first, then the entry itself without following it, so a link called
      // "manifest" is refused as well.
      if ((n != "manifest" && n != "signature") || ::fstatat(sub.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        ok = fail(std::string(kSealDir) + "/" + n + " is not part of a seal");
        break;
      }
    }
    ::closedir(d);
    return ok;
  }

  static std::string shown(const std::string& prefix) { return prefix.empty() ? "the bundle" : prefix; }
  bool fail(const std::string& why) {
    error = why;
    return false;
  }
};

// Gives equal trees equal bytes, since the map iterates in byte order of the paths. A folder's
// line reads "d 0755 - Contents". The header is there even for an empty tree, so an empty result
// from manifestOf can stand for failure.
QByteArray render(const Tree& tree) {
  std::string out = kHeader;
  for (const auto& [path, e] : tree) {
    char mode[8];
    // The walk masks modes with 07777, so this gives exactly four octal digits, as in 0644.
    std::snprintf(mode, sizeof mode, "%04o", e.mode);
    out += e.kind;
    out += ' ';
    out += mode;
    out += ' ';
    out += e.digest;
    out += ' ';
    out += escapePath(path);
    out += '\n';
  }
  return QByteArray::fromStdString(out);
}

// Fills `tree` on success and `error` on failure, leaving the other untouched.
bool walkBundle(const QString& bundlePath, Tree* tree, std::string* error) {
  Fd root(::open(QFile::encodeName(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) {
    *error = "the bundle is not a folder";
    return false;
  }
  Walker w;
  if (!w.walk(root.fd, "", 0)) {
    *error = w.error;
    return false;
  }
  *tree = std::move(w.tree);
  return true;
}

// Reads a file below the bundle, following no link at any step; nothing when missing or over `cap`.
std::optional<QByteArray> readInside(const QString& bundlePath, const QStringList& parts, qint64 cap) {
  Fd dir(::open(QFile::encodeName(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return std::nullopt;
  // Opens each folder relative to the one before and stops short of the last part: for Contents,
  // Seal, manifest it steps through two folders and leaves manifest to the open below. `parts`
  // must not be empty.
  for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(dir.fd, QFile::encodeName(parts[i]).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    ::close(dir.fd);
    dir.fd = next;
  }
  Fd f(::openat(dir.fd, QFile::encodeName(parts.last()).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > cap) return std::nullopt;
  QByteArray out;
  out.resize(qsizetype(st.st_size));
  qsizetype got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(f.fd, out.data() + got, size_t(out.size() - got));
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file shrank after its size was taken; that counts as a failure instead
    // of returning a short buffer.
    if (n <= 0) return std::nullopt;
    got += n;
  }
  return out;
}

bool writeInside(int dir, const char* name, const QByteArray& bytes) {
  ::unlinkat(dir, name, 0);
  // O_EXCL makes sure the bytes go into a newly made file. If the unlink above could not remove
  // the old entry, this open fails.
  Fd f(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.fd < 0) return false;
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  // The umask may have taken bits from the mode given at creation: under 077 the file starts as
  // 0600.
  return ::fchmod(f.fd, 0644) == 0;
}

// "manifest" and "signature" describe the first difference between what was signed and what is there.
QString firstDifference(const QByteArray& signedManifest, const Tree& now) {
  std::map<std::string, std::string> listed;
  for (const QByteArray& line : signedManifest.split('\n')) {
    const QList<QByteArray> f = line.split(' ');
    // The header has two fields and the empty piece after the last newline has one, so both are
    // passed over here.
    if (f.size() < 4) continue;
    // Cut by length, not taken from f[3], because a path may contain spaces. In "d 0755 -
    // Contents" the fields measure 1, 4 and 1, so the path starts at 1+4+1+3 = 9 and the first 8
    // characters, "d 0755 -", are what gets compared.
    QByteArray path = line.mid(f[0].size() + f[1].size() + f[2].size() + 3);
    listed[QByteArray::fromPercentEncoding(path).toStdString()] =
        line.left(f[0].size() + f[1].size() + f[2].size() + 2).toStdString();
  }
  for (const auto& [path, e] : now) {
    const auto it = listed.find(path);
    if (it == listed.end()) return QStringLiteral("unlisted: %1").arg(QString::fromStdString(path));
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", e.mode);
    if (it->second != std::string(1, e.kind) + " " + mode + " " + e.digest)
      return QStringLiteral("changed: %1").arg(QString::fromStdString(path));
  }
  // Runs after the loop over the present tree, so an unlisted or changed entry is reported ahead
  // of a missing one.
  for (const auto& [path, line] : listed)
    if (!now.count(path)) return QStringLiteral("missing: %1").arg(QString::fromStdString(path));
  // Reached when the entries agree but the bytes do not, for example when lines are repeated or
  // out of order.
  return QStringLiteral("the manifest is not in its canonical form");
}

}  // namespace

namespace Ed25519 {

// Takes the raw 32-byte key and 64-byte signature; other sizes are refused before OpenSSL sees
// them.
bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.constData()), 32));
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 takes the whole message in one call and does its own
  // hashing.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()), 64,
                          reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) == 1;
}

QByteArray generatePrivateKeyPem() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return {};
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher means the PEM text is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed on return.
  return QByteArray(data, int(n));
}

QByteArray publicKeyOf(const QByteArray& privateKeyPem) {
  Pkey key = readPrivate(privateKeyPem);
  if (!key) return {};
  QByteArray out(32, '\0');
  // Goes in as the room in the buffer and comes back as the length written, hence the second test
  // on it.
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
    return {};
  return out;
}

// Returns the 64 raw signature bytes, or an empty array when the key is unusable or OpenSSL fails.
QByteArray sign(const QByteArray& privateKeyPem, const QByteArray& message) {
  Pkey key = readPrivate(privateKeyPem);
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return {};
  QByteArray sig(64, '\0');
  size_t len = 64;
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) != 1 ||
      len != 64)
    return {};
  return sig;
}

}  // namespace Ed25519

QByteArray manifestOf(const QString& bundlePath, QString* error) {
  Tree tree;
  std::string why;
  if (!walkBundle(bundlePath, &tree, &why)) {
    if (error) *error = QString::fromStdString(why);
    return {};
  }
  return render(tree);
}

// Sealed means that the bundle matches a manifest signed by the key the seal itself names. Whether
// that is the expected key is not decided here: the caller has keyHex for that, filled in once the
// seal parses.
SealCheck verifySeal(const QString& bundlePath) {
  SealCheck r;
  const auto manifest = readInside(bundlePath, {"Contents", "Seal", "manifest"}, kMaxManifest);
  const auto signature = readInside(bundlePath, {"Contents", "Seal", "signature"}, 4096);
  if (!manifest || !signature) {
    r.detail = QStringLiteral("no seal");
    return r;
  }
  // "ed25519 <64 hex>\n<base64 signature>\n"
  const QList<QByteArray> lines = signature->trimmed().split('\n');
  // value() yields an empty item where a line or field is missing, so a short file gets as far as
  // the size checks below without an index out of range.
  const QList<QByteArray> head = lines.value(0).trimmed().split(' ');
  const QByteArray keyHex = head.value(1).toLower();
  const QByteArray key = QByteArray::fromHex(keyHex);
  const auto sig = QByteArray::fromBase64Encoding(lines.value(1).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  // fromHex skips characters that are not hex digits, so the sizes alone do not suffice: 63 digits
  // and one "g" still decode to 32 bytes. Encoding the key again and comparing catches that.
  if (lines.size() != 2 || head.size() != 2 || head[0] != "ed25519" || keyHex.size() != 64 || key.size() != 32 ||
      key.toHex() != keyHex || !sig || sig.decoded.size() != 64 || !manifest->startsWith(kHeader)) {
    r.status = SealCheck::Malformed;
    r.detail = QStringLiteral("the seal does not parse");
    return r;
  }
  r.keyHex = QString::fromLatin1(keyHex);
  // Comes before the walk, so firstDifference gets to parse a manifest only after its signature
  // has verified.
  if (!Ed25519::verify(key, *manifest, sig.decoded)) {
    r.status = SealCheck::BadSignature;
    r.detail = QStringLiteral("the manifest's signature does not verify");
    return r;
  }
  Tree tree;
  std::string why;
  // A tree that cannot be walked, for instance because a link was added, counts as a mismatch,
  // with the walker's reason as the detail.
  if (!walkBundle(bundlePath, &tree, &why)) {
    r.status = SealCheck::Mismatch;
    r.detail = QString::fromStdString(why);
    return r;
  }
  if (render(tree) != *manifest) {
    r.status = SealCheck::Mismatch;
    r.detail = firstDifference(*manifest, tree);
    return r;
  }
  r.status = SealCheck::Sealed;
  return r;
}

bool writeSeal(const QString& bundlePath, const QByteArray& privateKeyPem, QString* error) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  // Done first, so an unusable key leaves the bundle and any seal in it untouched.
  const QByteArray pub = Ed25519::publicKeyOf(privateKeyPem);
  if (pub.isEmpty()) return fail(QStringLiteral("the key is not an Ed25519 private key"));
  Fd root(::open(QFile::encodeName(bundlePath).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return fail(QStringLiteral("the bundle is not a folder"));
  ::mkdirat(root.fd, "Contents", 0755);
  // The mkdirat before it fails when the folder already exists, which is normal; this open decides
  // whether a real folder, not a link, is there.
  Fd contents(::openat(root.fd, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (contents.fd < 0) return fail(QStringLiteral("Contents is not a folder"));
  ::mkdirat(contents.fd, "Seal", 0755);
  Fd seal(::openat(contents.fd, "Seal", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (seal.fd < 0 || ::fchmod(seal.fd, 0755) != 0) return fail(QStringLiteral("Contents/Seal is not a folder"));
  ::unlinkat(seal.fd, "manifest", 0);
  ::unlinkat(seal.fd, "signature", 0);
  QString why;
  // Contents has to exist by now, as it gets a manifest line of its own. The seal files written
  // afterwards are not listed, so adding them does not change what verifySeal renders.
  const QByteArray manifest = manifestOf(bundlePath, &why);
  if (manifest.isEmpty()) return fail(why);
  const QByteArray sig = Ed25519::sign(privateKeyPem, manifest);
  if (sig.isEmpty()) return fail(QStringLiteral("signing failed"));
  const QByteArray signature = "ed25519 " + pub.toHex() + "\n" + sig.toBase64() + "\n";
  // The signature goes last: a run that stops between the two writes leaves a manifest alone,
  // which verifySeal reports as no seal.
  if (!writeInside(seal.fd, "manifest", manifest) || !writeInside(seal.fd, "signature", signature))
    return fail(QStringLiteral("cannot write the seal: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
  return true;
}

// For display: 16 hex digits cover the first 8 of the key's 32 bytes, so comparisons need the full
// keyHex.
QString shortKey(const QString& keyHex) { return keyHex.left(16) + QChar(0x2026); }

}  // namespace platform::CodeIdentity

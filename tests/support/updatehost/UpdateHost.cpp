/*
 * Serves files to update tests over HTTPS on the loopback address, and builds the keys, signed
 * bundles, archives and feeds those tests serve. A request is counted, matched with a script and a
 * file under one lock, and then answered from copies, so tests can change both while answers are
 * under way. Scripts can delay, hold, redirect, fail or cut short an answer. Held answers wait on
 * a condition that release() and stop() both satisfy. The certificate is made anew for each host,
 * so a client has to be given certificates() to accept it.
 */
#include "UpdateHost.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>

#include "../Listening.h"
#include "platform/CodeSeal.h"

namespace updatehost {

namespace {
// Plain owning pointers: whoever receives them frees both.
struct Made {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
};

// Makes a self-signed certificate: subject and issuer are the same name, and the key that signs is
// the one certified.
Made makeCertificate() {
  Made m;
  m.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  m.cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(m.cert, 2);
  // The mask keeps the low 31 bits of the clock, so the serial is never negative and differs
  // between runs in practice.
  ASN1_INTEGER_set(X509_get_serialNumber(m.cert),
                   long(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff));
  // Starts an hour in the past, so a small clock difference does not make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(m.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(m.cert), 2 * 24 * 3600);
  X509_set_pubkey(m.cert, m.key);
  X509_NAME* name = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(m.cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, m.cert, m.cert, nullptr, nullptr, 0);
  const char* exts[][2] = {{"basicConstraints", "critical,CA:TRUE"},
                           {"keyUsage", "critical,digitalSignature,keyCertSign"},
                           {"extendedKeyUsage", "serverAuth"},
                           {"subjectAltName", "IP:127.0.0.1,DNS:localhost"}};
  for (const auto& e : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, e[0], e[1]);
    // Adds a copy, so the original still has to be freed here.
    X509_add_ext(m.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so it has to come last.
  X509_sign(m.cert, m.key, EVP_sha256());
  return m;
}

QByteArray pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before it is freed.
  QByteArray out(data, int(n));
  BIO_free(bio);
  return out;
}
}  // namespace

UpdateHost::UpdateHost() {
  Made m = makeCertificate();
  certPem_ = pemOf(m.cert);
  server_ = std::make_unique<httplib::SSLServer>(m.cert, m.key);
  // The server's TLS context holds its own references, so these can be dropped.
  X509_free(m.cert);
  EVP_PKEY_free(m.key);
  server_->set_keep_alive_max_count(1);
  // The order of the checks decides which script setting wins: delay and hold come first and
  // combine with the rest, then silent, redirect, status and announce. These need no stored file;
  // only a cut or a normal answer does.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Script s;
    bool scripted = false;
    std::pair<std::string, std::string> file;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before any delay or hold, so waitForRequest() returns while the answer is still
      // pending.
      ++counts_[req.path];
      requestCv_.notify_all();
      auto it = scripts_.find(req.path);
      // With times = 2 the script serves two requests, reaches 0 and is then passed over; a
      // negative value never runs out.
      if (it != scripts_.end() && it->second.times != 0) {
        s = it->second;
        scripted = true;
        if (it->second.times > 0) --it->second.times;
      }
      auto f = files_.find(req.path);
      if (f != files_.end()) {
        file = f->second;
        found = true;
      }
    }
    if (scripted && s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    if (scripted && s.held) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Once released_ is set the wait ends at once, so answers held later pass straight through
      // too.
      heldCv_.wait(lock, [this] { return released_ || stopping_; });
    }
    if (scripted && s.silent) {
      // Keeps the client waiting for up to 600 x 100 ms, a minute, but ends early when the host
      // stops.
      for (int i = 0; i < 600 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.status = 500;
      return;
    }
    if (scripted && !s.redirectTo.empty()) {
      res.set_redirect(s.redirectTo, 302);
      return;
    }
    if (scripted && s.status) {
      res.status = s.status;
      return;
    }
    if (scripted && s.announce >= 0) {
      // Announces the length but the provider fails on its first call, so the client sees the size
      // and gets no body.
      res.set_content_provider(size_t(s.announce), "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (!found) {
      res.status = 404;
      return;
    }
    if (scripted && s.cutAfter >= 0) {
      // The provider runs after this handler has returned, so it shares ownership of the body.
      auto body = std::make_shared<std::string>(file.first);
      const size_t cut = size_t(s.cutAfter);
      // For a body of 1000 bytes and a cut of 300, the first call sends 300 and the next, at
      // offset 300, fails, so the connection ends short of the announced 1000. A cut at or beyond
      // the size sends the whole body.
      res.set_content_provider(body->size(), file.second, [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset >= cut) return false;
        sink.write(body->data() + offset, std::min(cut, body->size()) - offset);
        return true;
      });
      return;
    }
    res.set_content(file.first, file.second.c_str());
  });
}

UpdateHost::~UpdateHost() { stop(); }

bool UpdateHost::start() {
  // Binding apart from serving makes the port known before the thread starts, so base() is usable
  // once this returns true.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = serveAfterBind(*server_);
  return true;
}

void UpdateHost::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  heldCv_.notify_all();
}

void UpdateHost::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the server is stopped, because handlers that are held or silent would otherwise
    // keep the join below waiting. A second call, as from the destructor, finds no thread to join.
    stopping_ = true;
  }
  heldCv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

QString UpdateHost::base() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }

QList<QSslCertificate> UpdateHost::certificates() const { return QSslCertificate::fromData(certPem_, QSsl::Pem); }

void UpdateHost::put(const QString& path, const QByteArray& body, const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path.toStdString()] = {body.toStdString(), type};
}

void UpdateHost::remove(const QString& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_.erase(path.toStdString());
}

void UpdateHost::script(const QString& path, Script s) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[path.toStdString()] = s;
}

void UpdateHost::clearScripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

bool UpdateHost::waitForRequest(const QString& path, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::string key = path.toStdString();
  // Returns at once when the path was requested before the call; false means the time ran out.
  return requestCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return counts_.count(key) > 0; });
}

int UpdateHost::count(const QString& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(path.toStdString());
  return it == counts_.end() ? 0 : it->second;
}

PlainRedirect::PlainRedirect() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
}
PlainRedirect::~PlainRedirect() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}
bool PlainRedirect::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = serveAfterBind(*server_);
  return true;
}
QString PlainRedirect::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

// ---- keys, bundles, archives -------------------------------------------------------------------

Key makeKey() {
  Key k;
  k.privatePem = platform::CodeIdentity::Ed25519::generatePrivateKeyPem();
  k.publicHex = QString::fromLatin1(platform::CodeIdentity::Ed25519::publicKeyOf(k.privatePem).toHex());
  return k;
}

namespace {
// Creates missing parent folders, and sets the mode by chmod so that the umask has no say in it.
void write(const QString& path, const QByteArray& bytes, int mode) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
  f.close();
  ::chmod(QFile::encodeName(path).constData(), mode);
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

// A program copied into a bundle, by the kernel: every table row makes two bundles, and reading
// a sanitizer build's program into the test's own heap and out again cost a quarter of a shim
// suite's processor time.
void copyProgram(const QString& from, const QString& to, int mode) {
  const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat st {};
  bool done = in >= 0 && out >= 0 && ::fstat(in, &st) == 0;
  // One call may copy less than asked, so left counts down until the whole size is done. The null
  // offsets make both files advance by themselves. An empty file skips the loop and counts as
  // done.
  for (off_t left = done ? st.st_size : 0; done && left > 0;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
    if (n <= 0) done = false;
    else left -= n;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  // Where the kernel cannot copy between these two (another file system on an old kernel), the
  // plain way.
  if (!done) write(to, readAll(from), mode);
  ::chmod(QFile::encodeName(to).constData(), mode);
}
}  // namespace

// Builds the bundle from nothing, replacing one of the same name. The seal is written last, once
// contents and modes are final; a key without a private part leaves the bundle unsealed.
QString makeBundle(const QString& folder, const BundleSpec& spec, const Key& key) {
  const QString b = folder + "/" + spec.name;
  QDir(b).removeRecursively();
  QDir().mkpath(b + "/Contents/MacOS");
  QString info = QStringLiteral(
                     "CFBundleName=Tidewick\nCFBundleIdentifier=%1\nCFBundleShortVersionString=%2\nCFBundleVersion=%"
                     "3\nCFBundleExecutable=%4\n")
                     .arg(spec.identifier, spec.version, spec.build, spec.exeName);
  // Appended after the fixed lines, so a repeated key adds a second line and does not replace the
  // first.
  for (auto it = spec.extraInfo.begin(); it != spec.extraInfo.end(); ++it) info += it.key() + "=" + it.value() + "\n";
  write(b + "/Contents/Info", info.toUtf8(), 0644);
  if (!spec.executable.isEmpty()) copyProgram(spec.executable, b + "/Contents/MacOS/" + spec.exeName, 0755);
  if (!spec.exchangeTool.isEmpty()) copyProgram(spec.exchangeTool, b + "/Contents/MacOS/kx-exchange", 0755);
  for (auto it = spec.extraFiles.begin(); it != spec.extraFiles.end(); ++it)
    write(b + "/" + it.key(), it.value(), 0644);
  // Folders as the unpacker makes them, so the seal holds after a round trip.
  QDirIterator dirs(b, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  ::chmod(QFile::encodeName(b).constData(), 0755);
  while (dirs.hasNext()) ::chmod(QFile::encodeName(dirs.next()).constData(), 0755);
  if (!key.privatePem.isEmpty()) platform::CodeIdentity::writeSeal(b, key.privatePem, nullptr);
  return b;
}

QByteArray zipFolder(const QString& root) {
  const auto entries = zipwriter::entriesBelow(root, nullptr);
  // An empty array tells the caller that the folder could not be listed.
  return entries ? zip(*entries) : QByteArray();
}

QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray signBase64(const QByteArray& bytes, const Key& key) {
  return platform::CodeIdentity::Ed25519::sign(key.privatePem, bytes).toBase64();
}

QByteArray feed(const QString& version, qint64 build, const QString& url, const QString& sha256,
                const QByteArray& signature, const QVariantMap& extra) {
  QJsonObject o{{"version", version}, {"build", double(build)}, {"url", url}, {"sha256", sha256}};
  if (!signature.isEmpty()) o.insert("signature", QString::fromLatin1(signature));
  // Applied last, so extra can override any field: a null value removes it, as {"sha256": null}
  // gives a feed without a hash, and any other value replaces or adds it.
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.value().isNull()) o.remove(it.key());
    else o.insert(it.key(), QJsonValue::fromVariant(it.value()));
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace updatehost

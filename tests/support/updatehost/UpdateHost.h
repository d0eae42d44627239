#pragma once
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "updater/tools/ZipWriter.h"

namespace httplib {
class SSLServer;
class Server;
}  // namespace httplib

// A local stand-in of the update host: an HTTPS server on the loopback address with a
// certificate made for this run (trusted only by the tests that ask for it), serving the feed
// and the archives, with scripted misbehaviour per path.
namespace updatehost {

// Misbehaviour for one path. times < 0: every request.
struct Script {
  int status = 0;               // answer with this status and an empty body
  int delayMs = 0;              // wait before answering
  bool silent = false;          // accept and never answer (until the host stops)
  bool held = false;            // answer as scripted only once the test calls release() (or the host stops)
  qint64 cutAfter = -1;         // announce the whole body, send this many bytes, close
  qint64 announce = -1;         // announce this Content-Length and send nothing (oversize)
  std::string redirectTo = {};  // 302 to this address
  int times = -1;
};

class UpdateHost {
 public:
  UpdateHost();
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  bool start();
  void stop();
  int port() const { return port_; }
  // https://127.0.0.1:<port>
  QString base() const;
  QString url(const QString& path) const { return base() + path; }
  // The run's certificate: trust it in the engine (setExtraCertificates) or hand its file on.
  QList<QSslCertificate> certificates() const;
  QByteArray certificatePem() const { return certPem_; }

  void put(const QString& path, const QByteArray& body, const std::string& type = "application/octet-stream");
  void remove(const QString& path);
  void script(const QString& path, Script s);
  void clearScripts();
  int count(const QString& path) const;
  // Waits until `path` has been asked for at least once; answers whether it was within `ms`.
  bool waitForRequest(const QString& path, int ms) const;
  // Lets every held answer go, now and later: a test makes a request end when it chooses
  // instead of hoping a delay outlasts what it checks.
  void release();

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  QByteArray certPem_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> files_;  // path -> (body, type)
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> counts_;
  std::atomic<bool> stopping_{false};
  std::condition_variable heldCv_;
  mutable std::condition_variable requestCv_;  // told of each request counted
  bool released_ = false;                      // under mutex_
};

// A plain-http server that only redirects, for the "never to http" rule.
class PlainRedirect {
 public:
  PlainRedirect();
  ~PlainRedirect();
  bool start();
  QString base() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

// ---- keys, bundles and archives ----------------------------------------------------------------

struct Key {
  QByteArray privatePem;
  QString publicHex;
};
Key makeKey();

struct BundleSpec {
  QString name = QStringLiteral("Tidewick.app");
  QString executable;  // the program copied to Contents/MacOS/<exeName>
  QString exeName = QStringLiteral("tidewick");
  QString version = QStringLiteral("1.0");
  QString build = QStringLiteral("1");
  QString identifier = QStringLiteral("com.quorvane.tidewick");
  QMap<QString, QString> extraInfo;
  QString exchangeTool;                  // copied to Contents/MacOS/kx-exchange when set
  QMap<QString, QByteArray> extraFiles;  // path inside the bundle -> bytes
};
// Lays out the bundle in `folder` and seals it with `key` (no seal when key is empty). Returns
// the bundle's path.
QString makeBundle(const QString& folder, const BundleSpec& spec, const Key& key);

// Archives as the release tool writes them; an entry may be a link or a FIFO, or announce any size.
using ZipEntry = zipwriter::Entry;
using zipwriter::zip;
// Every file and folder below `root`, named relative to it; empty when it holds anything else.
QByteArray zipFolder(const QString& root);

QString sha256Hex(const QByteArray& bytes);
QByteArray signBase64(const QByteArray& bytes, const Key& key);

// A feed document; `extra` keys are merged in (a null value removes a key).
QByteArray feed(const QString& version, qint64 build, const QString& url, const QString& sha256,
                const QByteArray& signature, const QVariantMap& extra = {});

}  // namespace updatehost

// A small application that links the updater engine: it runs from a sealed bundle the tests
// make, checks the stand-in host and installs what it finds, and writes what happens to the
// file KXU_TEST_OUT names. Test code: it trusts the certificate KXU_TEST_CA names.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QSslCertificate>
#include <QTimer>
#include <QWidget>

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/QuitPath.h"
#include "platform/SingleInstance.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateExperience.h"
#include "updater/KXUpdateToast.h"

namespace {
QString outPath;

void note(const QString& line) {
  QFile f(outPath);
  if (f.open(QIODevice::Append)) f.write((line + "\n").toUtf8());
}

QString statusField(const char* name) {
  QFile f(QStringLiteral("/proc/self/status"));
  f.open(QIODevice::ReadOnly);
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(name)) return QString::fromLatin1(line.mid(int(qstrlen(name)) + 1).simplified());
  return {};
}

// A build that fails before main, as one whose static set-up crashes or hangs: told by a file in
// its bundle, so that every start of it fails alike, an answer to --version too.
const bool kSetUp = [] {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  std::string resources(exe, size_t(n));
  resources = resources.substr(0, resources.rfind("/MacOS/")) + "/Resources/";
  if (::access((resources + "crash-before-main").c_str(), F_OK) == 0) {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // A sanitizer's handler would turn the crash into an exit with a report.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (::access((resources + "hang-before-main").c_str(), F_OK) == 0) {
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  return true;
}();

class Stubborn : public QWidget {
 protected:
  void closeEvent(QCloseEvent* e) override {
    note(QStringLiteral("close refused"));
    e->ignore();
  }
};
}  // namespace

int main(int argc, char** argv) {
  const int confirm = qEnvironmentVariableIntValue("KXU_TEST_CONFIRM_SECONDS");
  KXUpdate::recoverAtLaunch(argv, confirm > 0 ? confirm : KXUpdate::kConfirmSeconds);
  // A test that cuts the update off at each step follows it up to here: what the copy does next is
  // its own work, not the update's.
  qunsetenv("KXU_TEST_STEPS");
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kxupdate-testapp\n");
    return kSetUp ? 0 : 1;
  }
  // A start held just after it counted itself, as a loaded machine may hold one.
  if (qEnvironmentVariable("KXU_TEST_STOP_AFTER_RECORD") == "1") ::raise(SIGSTOP);
  outPath = qEnvironmentVariable("KXU_TEST_OUT");
  const QString launch = qEnvironmentVariable("KX_BACKGROUND_LAUNCH") == "1"   ? QStringLiteral("background")
                         : qEnvironmentVariable("KX_FOREGROUND_LAUNCH") == "1" ? QStringLiteral("foreground")
                                                                               : QStringLiteral("plain");
  qunsetenv("KX_BACKGROUND_LAUNCH");
  qunsetenv("KX_FOREGROUND_LAUNCH");
  // A build that passes --version and dies at every start as it opens the display.
  if (platform::Bundle::infoString("TestCrashAtDisplay").value_or("") == "1") {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  QApplication app(argc, argv);
  const QString version = platform::Bundle::infoString("CFBundleShortVersionString").value_or("-");
  note(QStringLiteral("started %1 (%2) pid %3 %4 at %5")
           .arg(version, platform::Bundle::infoString("CFBundleVersion").value_or("-"), QString::number(::getpid()),
                launch, platform::Bundle::path()));
  if (platform::Bundle::infoString("TestExitAtOnce").value_or("") == "1") return 3;
  // One copy per KXU_TEST_INSTANCE, as the application keeps one per user.
  std::unique_ptr<platform::SingleInstance> instance;
  if (const QString id = qEnvironmentVariable("KXU_TEST_INSTANCE"); !id.isEmpty()) {
    instance = std::make_unique<platform::SingleInstance>(id);
    switch (instance->claim()) {
      case platform::SingleInstance::Role::Primary: break;
      case platform::SingleInstance::Role::Failed: note(QStringLiteral("single copy failed")); return 1;
      case platform::SingleInstance::Role::Secondary:
        switch (instance->forward(app.arguments()).kind) {
          case platform::SingleInstance::Answer::Kind::Taken: note(QStringLiteral("handed over")); return 0;
          case platform::SingleInstance::Answer::Kind::Freed: break;
          default: note(QStringLiteral("the running copy did not answer")); return 1;
        }
        break;
    }
  }
  // A build that hangs holding the single-copy lock, deaf to TERM, before its updater starts.
  if (platform::Bundle::infoString("TestHang").value_or("") == "1") {
    note(QStringLiteral("hanging"));
    ::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  // A build that dies a few seconds after it starts, before its updater could start.
  if (const int ms = qEnvironmentVariableIntValue("KXU_TEST_DIE_AFTER_MS"); ms > 0) {
    ::usleep(useconds_t(ms) * 1000);
    return 1;
  }

  KXUpdate::Engine& engine = KXUpdate::engine();
  engine.config.appKey = qEnvironmentVariable("KXU_TEST_APPKEY");
  engine.config.feedBase = qEnvironmentVariable("KXU_TEST_FEED");
  engine.config.pinnedKeys = qEnvironmentVariable("KXU_TEST_KEYS").split(u',', Qt::SkipEmptyParts);
  // The world's HOME stands in for the account record's home, which is the machine's.
  engine.seams.home = [] { return platform::Paths::home(); };
  // Named only by tests that run a host; an empty path would have every file below the working
  // folder read in search of certificates.
  if (const QString ca = qEnvironmentVariable("KXU_TEST_CA"); !ca.isEmpty())
    KXUpdate::setExtraCertificates(
        QSslCertificate::fromPath(ca, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString));
  engine.hooks.onJustUpdated = [](const QString& v) { note("justUpdated " + v); };
  engine.hooks.onStatus = [](const QString& s) { note("status " + s); };
  engine.hooks.shouldDeferInstall = [] { return false; };
  platform::QuitPath::join(platform::QuitPath::Step::InstallUpdate, [] { note(QStringLiteral("quit work")); });
  KXUpdate::joinQuitPath();
  platform::QuitPath::runAtLoopEnd();
  // TERM quits normally, as the session ends the application.
  platform::QuitPath::installSignals();

  // A background check up to the staged build, timed, with the process's peak memory.
  if (qEnvironmentVariable("KXU_TEST_MODE") == "stage") {
    static QElapsedTimer timer;
    note("memory before the check " + statusField("VmRSS:"));
    engine.seams.install = [](const QString&, bool, bool, const QString& v, qint64) {
      note(
          QStringLiteral("staged v%1 in %2 ms, peak memory %3").arg(v).arg(timer.elapsed()).arg(statusField("VmHWM:")));
      KXUpdate::onMain([] { QCoreApplication::exit(0); });
    };
    QTimer::singleShot(0, [] {
      timer.start();
      KXUpdate::checkNow(false);
    });
    return app.exec();
  }
  // The experience layer and its preview switches: report what shows, then leave.
  if (qEnvironmentVariable("KXU_TEST_MODE") == "preview") {
    KXUpdateExperience::adopt(QStringLiteral("Tidewick"), std::nullopt, nullptr, nullptr, false);
    QTimer::singleShot(1500, [] {
      note(QStringLiteral("preview toast=%1 card=%2")
               .arg(KXUpdateToastPanel::panel() ? 1 : 0)
               .arg(KXUpdateExperience::cardWindow() ? 1 : 0));
      QCoreApplication::exit(0);
    });
    return app.exec();
  }
  Stubborn* stubborn = nullptr;
  if (qEnvironmentVariable("KXU_TEST_MODE") == "refuse-quit") {
    stubborn = new Stubborn;
    stubborn->show();
    QTimer::singleShot(300, [] { KXUpdate::terminateForUpdate(); });
  }
  if (const int s = qEnvironmentVariableIntValue("KXU_TEST_SETTLE_SECONDS"); s > 0) engine.config.settleSeconds = s;
  KXUpdate::start();
  note(QStringLiteral("ready"));
  // A build that crashes soon after its updater confirmed the start.
  if (platform::Bundle::infoString("TestCrashAfterConfirm").value_or("") == "1") {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    QTimer::singleShot(2000, [] { std::abort(); });
  }
  const int rc = app.exec();
  delete stubborn;
  note(QStringLiteral("exit %1").arg(rc));
  return rc;
}

/*
 * Runs an executable as a child process to check that a run with its own profile folder sees none
 * of the user's tokens, settings or paths. The parent starts two children in turn, one with a
 * fresh temporary profile and a control with none, and returns both exit codes. selftestChild()
 * holds the checks, and its code names the first that failed.
 */
#include "selftest/ProfileProbe.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "core/Keychain.h"
#include "mail/MailStore.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

namespace Profile {
namespace {
// Whether the child can read the user's service token or mail sign-in through the same reads
// the model and the mail watcher use.
bool profileSeesTokens() {
  return Keychain::readToken().token.has_value() || MailLink::loadStored().tokens.has_value();
}

constexpr int kChildTimeoutMs = 30000;
}  // namespace

int selftestChild() {
  if (!active()) return 1;
  // Compares addresses: the profile must use another store object, whatever the two contain.
  if (&defaults() == &platform::Defaults::standard()) return 2;
  if (profileSeesTokens()) return 3;
  namespace P = platform::Paths;
  for (const QString& path : {P::supportFolder(), P::messagesFolder() + "/chat.db", P::codeSocketPath()})
    if (!P::isUnder(path, dir())) return 4;
  // A fresh profile has no values yet, so one found here came from elsewhere.
  if (Settings::email.in() || Settings::apiBase.in() || Settings::mailClientID.in() || Settings::mailBoxesRead.in() ||
      Settings::messagesCursor.in())
    return 5;
  return 0;
}

// Returns -1 when the child did not start, ran out of time or crashed, which no code of
// selftestChild() can be mistaken for.
int runChild(const QString& executable, const QProcessEnvironment& env) {
  QProcess child;
  child.setProgram(executable);
  child.setArguments({QStringLiteral("--selftest-profile")});
  child.setProcessEnvironment(env);
  child.setStandardOutputFile(QProcess::nullDevice());
  child.setStandardErrorFile(QProcess::nullDevice());
  child.start();
  if (!child.waitForStarted()) return -1;
  if (!child.waitForFinished(kChildTimeoutMs)) {
    child.kill();
    // Waits for the killed child to end before the QProcess is destroyed.
    child.waitForFinished();
    return -1;
  }
  return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

std::pair<int, int> selftestFromParent(const QString& executable) {
  QProcessEnvironment control = QProcessEnvironment::systemEnvironment();
  // Variables inherited from the parent's environment would otherwise give the control a profile
  // too.
  control.remove(QStringLiteral("TIDEWICK_PROFILE_DIR"));
  control.remove(QStringLiteral("VOVUD_CAPTURE_DEFAULTS_SUITE"));

  // A fresh folder of our own (mkdtemp), never a guessable path that is later removed wholesale.
  QTemporaryDir probe(QDir::tempPath() + "/tidewick-profile-selftest-XXXXXX");
  // Stays -1 when the temporary folder could not be made.
  int isolated = -1;
  if (probe.isValid()) {
    QProcessEnvironment env = control;
    env.insert(QStringLiteral("TIDEWICK_PROFILE_DIR"), probe.path());
    isolated = runChild(executable, env);
  }
  const int controlCode = runChild(executable, control);
  return {isolated, controlCode};
}

std::pair<int, int> selftestFromParent() {
  QString exe = QCoreApplication::applicationFilePath();
  if (exe.isEmpty()) {
    const QStringList args = QCoreApplication::arguments();
    if (!args.isEmpty()) exe = args.first();
  }
  return selftestFromParent(exe);
}

}  // namespace Profile

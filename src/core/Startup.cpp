#include "core/Startup.h"

#include "platform/Bundle.h"

namespace Startup {

Decision decide(const QStringList& args) {
  Decision d;
  // The login-gate test must see the default activation policy, so it wins before the "--" rule.
  if (args.contains(QStringLiteral("--selftest-login-gate"))) {
    d.mode = Mode::LoginGateSelftest;
    return d;
  }
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i].startsWith(QStringLiteral("--"))) {
      d.prohibited = true;
      break;
    }
  }
  if (args.contains(QStringLiteral("--selftest-profile"))) {
    d.mode = Mode::ProfileChild;
  } else if (args.contains(QStringLiteral("--selftest-focus-guard"))) {
    d.mode = Mode::FocusGuardSelftest;
  } else if (args.contains(QStringLiteral("--selftest-focus-guard-decoy"))) {
    d.mode = Mode::FocusGuardDecoy;
  } else if (args.contains(QStringLiteral("--selftest"))) {
    d.mode = Mode::SelfTest;
    d.forceFail = args.contains(QStringLiteral("--force-fail"));
  } else {
    const qsizetype shot = args.indexOf(QStringLiteral("--shot"));
    if (shot >= 0 && shot + 1 < args.size()) {
      d.mode = Mode::Shot;
      d.shotDir = args[shot + 1];
    }
  }
  return d;
}

bool wantsOffscreen(Mode m, const QString& qpaPlatform, const QString& display, const QString& waylandDisplay) {
  if (!isTestMode(m) || !qpaPlatform.isEmpty()) return false;
  return display.isEmpty() && waylandDisplay.isEmpty();
}

QString appIdentifier() {
  const QString id = platform::Bundle::infoString(QStringLiteral("CFBundleIdentifier")).value_or(QString()).trimmed();
  return id.isEmpty() ? QString::fromLatin1(kAppIdentifier) : id;
}

}  // namespace Startup

/*
 * Runs a fixed sequence of check groups on the calling thread and turns their rows into printed
 * lines and an exit code. Every row passes through one lambda that counts it, prints it and
 * remembers the name if it failed, so a failed check does not stop the groups after it.
 */
#include "selftest/SelfTest.h"

#include "selftest/OffscreenQuiet.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>
#include <cstdio>

#include "core/Life.h"
#include "selftest/Groups.h"

namespace SelfTest {

// The two-argument arg() fills both places in one pass, so a check name that itself contains "%1"
// is printed unchanged.
QString line(bool ok, const QString& name) { return QStringLiteral("  %1  %2").arg(ok ? "ok  " : "FAIL", name); }

int run(bool forceFail) {
  // Groups call main-thread code directly and turn the main loop while they wait.
  Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
  Life::setMuted(true);
  const OffscreenQuiet quietPlatform;
  qint64 count = 0;
  QStringList failures;
  auto check = [&](bool ok, const QString& name) {
    ++count;
    if (!ok) failures << name;
    std::fputs((line(ok, name) + "\n").toUtf8().constData(), stdout);
    // Flushed per line, so piped output still shows the last finished check if a later one crashes
    // or hangs.
    std::fflush(stdout);
  };
  auto take = [&](const selftest::Rows& rows) {
    for (const auto& r : rows) check(r.ok, r.name);
  };

  take(selftest::groupPalette());
  // Takes the same path as a real failure, so it raises the count and makes run() return 1.
  if (forceFail) check(false, "forced failure (proves the selftest can go red)");
  take(selftest::groupProfile());
  take(selftest::groupPanelAnchor());
  take(selftest::groupDelivery());
  take(selftest::groupMessagesReader());
  take(selftest::groupServiceData());
  take(selftest::groupSignIn());
  take(selftest::groupGlyph());
  take(selftest::groupNoticeCards());
  take(selftest::groupCodesFromTexts());
  take(selftest::groupCodesFromEmail());
  take(selftest::groupConcurrencyGuards());
  take(selftest::groupCodeBridge());
  take(selftest::groupTouchTargets());

  const QString summary = failures.isEmpty()
                              ? QStringLiteral("selftest: PASS (%1 checks)").arg(count)
                              : QStringLiteral("selftest: FAIL (%1 of %2)").arg(failures.size()).arg(count);
  std::fputs((summary + "\n").toUtf8().constData(), stdout);
  std::fflush(stdout);
  return failures.isEmpty() ? 0 : 1;
}

}  // namespace SelfTest

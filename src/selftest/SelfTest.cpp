#include "selftest/SelfTest.h"

#include <cstdio>

#include "core/Keychain.h"
#include "selftest/Groups.h"

namespace SelfTest {

QString line(bool ok, const QString& name) { return QStringLiteral("  %1  %2").arg(ok ? "ok  " : "FAIL", name); }

int run(bool forceFail) {
  Life::setMuted(true);
  qint64 count = 0;
  qint64 failures = 0;
  auto check = [&](bool ok, const QString& name) {
    ++count;
    if (!ok) ++failures;
    std::fputs((line(ok, name) + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
  };
  auto take = [&](const selftest::Rows& rows) {
    for (const auto& r : rows) check(r.ok, r.name);
  };

  take(selftest::groupPalette());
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

  const QString summary = failures == 0 ? QStringLiteral("selftest: PASS (%1 checks)").arg(count)
                                        : QStringLiteral("selftest: FAIL (%1 of %2)").arg(failures).arg(count);
  std::fputs((summary + "\n").toUtf8().constData(), stdout);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

}  // namespace SelfTest

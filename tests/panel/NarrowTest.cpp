#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include "ViewKit.h"
#include "core/AppModel.h"
#include "core/ModelServices.h"
#include "model/ModelHarness.h"
#include "panel/PanelViews.h"
#include "platform/Appearance.h"
#include "platform/ScopedOverride.h"
#include "support/Clipped.h"
#include "ui/Controls.h"
#include "ui/MainView.h"

namespace {
using Kind = AppModel::SignIn::Kind;

// The main window's Settings and sign-in pages on a live model, from the smallest window up,
// light and dark: nothing on show is cut by its card, its row or its page.
class NarrowWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs scripts/with-desktop";
    h = std::make_unique<ModelHarness>();
    m = h->makeModel();
  }
  void TearDown() override {
    if (m) m->cancelSignIn();
    h.reset();
    platform::Appearance::shared().setOverride(std::nullopt);
  }

  // Looks at a section in every size and appearance; `open` does what the user did on the page
  // before (opening the other ways, the token box). The PNGs go to TIDEWICK_SHOT_DIR when set.
  void look(TidewickSection section, const QString& state, const std::function<void(QWidget*)>& open = {}) {
    const QString dir = qEnvironmentVariable("TIDEWICK_SHOT_DIR");
    for (const QSize size : {QSize(820, 520), QSize(1000, 660)})
      for (const bool dark : {false, true}) {
        const QString name = QStringLiteral("%1-%2-%3x%4-%5")
                                 .arg(TidewickSections::rawValue(section), state)
                                 .arg(size.width())
                                 .arg(size.height())
                                 .arg(dark ? "dark" : "light");
        SCOPED_TRACE(name.toStdString());
        platform::Appearance::shared().setOverride(dark);
        MainView view(*m, section, &PanelViews::pages());
        view.setAttribute(Qt::WA_DontShowOnScreen);
        view.resize(size);
        view.show();
        settle();
        if (open) {
          open(&view);
          settle();
        }
        EXPECT_EQ(view.size(), size);
        const QStringList problems = clipping::clipped(&view);
        EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
        if (!dir.isEmpty()) {
          QDir().mkpath(dir);
          view.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
        }
      }
  }
  // Settings and, signed out, the sign-in page the other sections show.
  void lookSignedOut(const QString& state, const std::function<void(QWidget*)>& open = {}) {
    look(TidewickSection::settings, state, open);
    look(TidewickSection::today, state, open);
  }
  bool reach(Kind kind) {
    return spinUntil([&] { return m->signIn().kind == kind; });
  }

  // Sign-in pages open no browser.
  platform::ScopedOverride<std::function<bool(const QUrl&)>> browser{ModelServices::pageOpenerHook(),
                                                                     [](const QUrl&) { return true; }};
  std::unique_ptr<ModelHarness> h;
  AppModel* m = nullptr;
};

void click(QWidget* root, const char* name) {
  if (auto* b = child<QuietButton>(root, QString::fromLatin1(name))) b->click();
  settle();
}

std::string json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }
}  // namespace

TEST_F(NarrowWindows, SettingsAndSignInInEveryAccountState) {
  // The service without the Quorvane path: the code and the token are the ways in.
  h->service.script("GET", "/api/v1/auth/methods", reply(200, R"({"quorvane":false})"));
  QCoro::waitFor(m->checkSignInMethods());
  ASSERT_FALSE(m->quorvaneReady());
  lookSignedOut("browser-first");
  lookSignedOut("browser-first-token", [](QWidget* v) { click(v, "pasteToken"); });

  h->service.script("POST", "/api/v1/auth/device",
                    reply(500, json({{"error",
                                      "The sign-in service is down for maintenance until this afternoon; "
                                      "your alerts keep running and nothing is lost. Try again later."}})));
  m->startDeviceSignIn();
  ASSERT_TRUE(reach(Kind::failed));
  lookSignedOut("browser-first-failed", [](QWidget* v) { click(v, "pasteToken"); });

  // Each sign-in page above asked for the ways in again, as a page does while they read "no
  // Quorvane": those answers all come in before the service changes its answer, so none lands
  // after the new one.
  ASSERT_TRUE(ModelHarness::settle(*m));
  h->service.clearScripts();
  QCoro::waitFor(m->checkSignInMethods());
  ASSERT_TRUE(m->quorvaneReady());
  m->cancelSignIn();
  ASSERT_TRUE(reach(Kind::idle));
  lookSignedOut("quorvane");
  lookSignedOut("quorvane-all-ways", [](QWidget* v) {
    click(v, "openOtherWays");
    click(v, "pasteToken");
  });

  m->startDeviceSignIn();
  ASSERT_TRUE(reach(Kind::waiting));
  lookSignedOut("code", [](QWidget* v) { click(v, "pasteToken"); });
  m->cancelSignIn();

  h->service.script("POST", "/api/v1/auth/device",
                    reply(200, json({{"device_code", "dev"},
                                     {"user_code", "WXYZ-9876"},
                                     {"verify_url", QString::fromStdString(h->service.origin() + "/device")},
                                     {"interval", 5},
                                     {"expires_in", 0}})));
  m->startDeviceSignIn();
  ASSERT_TRUE(reach(Kind::expired));
  lookSignedOut("expired");
  h->service.clearScripts();

  m->startQuorvaneSignIn();
  ASSERT_TRUE(reach(Kind::browser));
  lookSignedOut("quorvane-browser");
  m->cancelSignIn();
  ASSERT_TRUE(ModelHarness::settle(*m));

  ASSERT_TRUE(h->signIn(*m));
  look(TidewickSection::settings, "signed-in");
}

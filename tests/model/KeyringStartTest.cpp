#include <gtest/gtest.h>

#include "core/AppModel.h"
#include "core/Keychain.h"
#include "platform/Profile.h"
#include "support/Spin.h"
#include "support/TempHome.h"

// A model made while the keyring holds a token starts signed in; no stored e-mail is an
// empty one. Runs on the desktop session's own keyring (scripts/with-desktop), no profile.
TEST(ModelStart, TokenInTheKeyringWithoutAnEmail) {
  // Only the throwaway keyring of scripts/with-desktop: never a user's own token.
  if (!qEnvironmentVariableIsSet("TIDEWICK_IN_DESKTOP")) GTEST_SKIP() << "run under scripts/with-desktop";
  TempHome home;
  ASSERT_FALSE(Profile::active());
  if (!Keychain::save("tw_start_token_1234")) GTEST_SKIP() << "no writable keyring here";
  Profile::defaults().remove("email");
  // Sign-out asks the service for its sign-in methods: nothing answers on this port.
  Profile::defaults().set("apiBase", QString("http://127.0.0.1:9/api/v1"));
  {
    AppModel m(false);
    EXPECT_TRUE(m.signedIn());
    EXPECT_EQ(m.email(), "");
    EXPECT_FALSE(m.errorText().has_value());
    m.signOut(std::nullopt);
    EXPECT_FALSE(m.signedIn());
    EXPECT_TRUE(spinUntil([&] { return m.busy() == 0; }));
  }
  EXPECT_FALSE(Keychain::read().has_value()) << "sign-out removes the token";
  AppModel after(false);
  EXPECT_FALSE(after.signedIn());
  Profile::defaults().remove("apiBase");
}

// The screenshot renderer signs demo models out: the user's real token must outlive that.
TEST(ModelStart, DemoSignOutLeavesTheStoredToken) {
  if (!qEnvironmentVariableIsSet("TIDEWICK_IN_DESKTOP")) GTEST_SKIP() << "run under scripts/with-desktop";
  TempHome home;
  ASSERT_FALSE(Profile::active());
  if (!Keychain::save("tw_real_token_5678")) GTEST_SKIP() << "no writable keyring here";
  {
    AppModel demo(true);
    demo.signOut(std::nullopt);
    demo.signOut(QString("Your sign-in ended. Sign in again to keep your alerts coming."));
    EXPECT_FALSE(demo.signedIn());
  }
  EXPECT_EQ(Keychain::read().value_or("(none)").toStdString(), "tw_real_token_5678");
  Keychain::remove();
}

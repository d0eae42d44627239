/*
 * Runs the check that LoginItemPush supplies itself and requires both a passing row and the exact
 * wording of its name.
 */
#include <gtest/gtest.h>

#include "core/LoginItemPush.h"
#include "core/checks/LoginItemPushChecks.h"

TEST(LoginItemPush, OnlyANeverRegisteredInstalledCopyIsPushedOnce) {
  const selftest::Row row = LoginItemPush::check();
  EXPECT_TRUE(row.ok) << row.name.toStdString();
  EXPECT_EQ(row.name,
            "open at login: pushed once for a never-registered app (notRegistered or notFound), never over "
            "an existing setting or a past push");
}

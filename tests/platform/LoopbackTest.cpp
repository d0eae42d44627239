/*
 * Runs a table of URLs through isLoopbackOrigin, where port, path and letter case make no
 * difference.
 */
#include <gtest/gtest.h>

#include "platform/Loopback.h"

TEST(Loopback, OnlyThisMachineCounts) {
  struct C {
    const char* url;
    bool loopback;
  };
  const C cases[] = {
      {"http://localhost:8080/", true},
      {"http://LocalHost/", true},
      {"http://127.0.0.1:1/", true},
      {"http://127.45.6.7/", true},
      {"http://[::1]:9000/", true},
      {"https://localhost/path?q=1", true},
      {"http://localhost.example.com/", false},
      {"http://mylocalhost/", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://[::]/", false},
      {"http://[::2]/", false},
      {"http://example.com/", false},
      {"file:///tmp/x", false},
      {"", false},
  };
  for (const C& c : cases) EXPECT_EQ(platform::isLoopbackOrigin(QUrl(QString::fromUtf8(c.url))), c.loopback) << c.url;
}

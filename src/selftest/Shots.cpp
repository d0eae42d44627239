#include "selftest/Shots.h"

#include <cstdio>

namespace Shots {

int run(const QString& dir) {
  // No screen can be rendered yet: say so and fail, so a build never mistakes this for shots.
  std::fprintf(stderr, "shots: no screens are available to render into %s\n", dir.toUtf8().constData());
  std::printf("shots: FAIL (0 written)\n");
  std::fflush(stdout);
  return 1;
}

}  // namespace Shots

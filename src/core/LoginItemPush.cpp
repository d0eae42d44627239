/*
 * Judges a launch from the given facts alone, reading and changing nothing itself.
 */
#include "core/LoginItemPush.h"

namespace LoginItemPush {

bool shouldRegister(const Facts& f) {
  if (!f.mayAsk || !f.serviceAvailable || f.demo || f.pushedBefore) return false;
  return f.status == Status::notRegistered || f.status == Status::notFound;
}

}  // namespace LoginItemPush

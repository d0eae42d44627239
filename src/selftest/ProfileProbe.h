#pragma once
#include <QProcessEnvironment>
#include <QString>
#include <utility>

#include "platform/Profile.h"

// The profile-isolation probe: a child run of this executable with a fresh profile must read
// nothing of the user's, and the same child without the profile must notice.
namespace Profile {
// "--selftest-profile": 0 when isolated; 1 no profile, 2 defaults not isolated, 3 tokens
// visible, 4 a location did not move, 5 the profile's store already holds user settings.
int selftestChild();
// Runs the child with a fresh temporary profile, then without one; returns both exit codes.
std::pair<int, int> selftestFromParent();
// The same with an explicit executable (tests; -1 for a child that cannot be started).
std::pair<int, int> selftestFromParent(const QString& executable);
// One child run of `executable` with exactly `env` and the single argument "--selftest-profile".
int runChild(const QString& executable, const QProcessEnvironment& env);
}  // namespace Profile

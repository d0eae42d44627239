/*
 * Pins down how a command line is turned into a run, by calling Startup::decide and
 * Startup::wantsOffscreen directly, with no process started. One table pairs argument lists with
 * the whole expected decision, and a smaller one pairs a mode and its display settings with the
 * offscreen answer. Both loops use name() to put the mode into words when a row fails.
 */
#include <gtest/gtest.h>

#include "core/Startup.h"

using Startup::Mode;

namespace {
struct Case {
  QStringList args;  // after the program path
  Mode mode;
  // Follows the spelling of the arguments more than the mode: "-h" and "--help" both give Help,
  // yet only "--help" sets it. A "--" word sets it even after other arguments, except in the
  // login-gate rows, which expect false.
  bool prohibited;
  // Rows that leave out this field and the next still check them: the decision must then have no
  // forced failure and an empty folder.
  bool forceFail = false;
  QString shotDir = {};
};

// The table test compares modes through these strings, so each mode needs a label of its own; two
// modes sharing one would pass as equal. Having no default case lets the compiler warn when a new
// mode has no label.
const char* name(Mode m) {
  switch (m) {
    case Mode::LoginGateSelftest: return "login-gate";
    case Mode::ProfileChild: return "profile-child";
    case Mode::FocusGuardSelftest: return "guard-selftest";
    case Mode::FocusGuardDecoy: return "guard-decoy";
    case Mode::SelfTest: return "selftest";
    case Mode::Shot: return "shot";
    case Mode::Help: return "help";
    case Mode::Version: return "version";
    case Mode::UnknownOption: return "unknown-option";
    case Mode::Launch: return "launch";
  }
  return "?";
}
}  // namespace

TEST(Startup, ArgumentsDecideTheRun) {
  const std::vector<Case> cases = {
      {{}, Mode::Launch, false},
      // A launch knows its options: --help and --version answer, any other is an error.
      {{"--whatever"}, Mode::UnknownOption, true},
      {{"--help"}, Mode::Help, true},
      {{"tidewick://auth?code=1", "--version", "--bogus"}, Mode::Version, true},
      {{"--bogus", "--help"}, Mode::UnknownOption, true},
      // "-h" is "--help", as every program on the system takes it; other single-hyphen words stay a launch.
      {{"-h"}, Mode::Help, false},
      {{"tidewick://auth?code=1", "-h", "--bogus"}, Mode::Help, true},
      {{"--bogus", "-h"}, Mode::UnknownOption, true},
      {{"-FeedbackQAOffer"}, Mode::Launch, false},
      // The toolkit's own options, a bare "--" and the test flags without their mode stay a launch.
      {{"--reverse", "--style=Fusion", "--"}, Mode::Launch, true},
      {{"tidewick://auth?code=1"}, Mode::Launch, false},
      {{"--selftest", "--force-fail"}, Mode::SelfTest, true, true},
      {{"--force-fail", "--selftest"}, Mode::SelfTest, true, true},
      {{"--selftest"}, Mode::SelfTest, true, false},
      {{"--force-fail"}, Mode::Launch, true},
      // The login-gate test comes first and sees the default policy.
      {{"--selftest-login-gate", "--selftest"}, Mode::LoginGateSelftest, false},
      {{"--selftest", "--selftest-login-gate"}, Mode::LoginGateSelftest, false},
      {{"--selftest", "--selftest-profile"}, Mode::ProfileChild, true},
      {{"--selftest-focus-guard-decoy", "--selftest-focus-guard"}, Mode::FocusGuardSelftest, true},
      {{"--selftest", "--selftest-focus-guard-decoy"}, Mode::FocusGuardDecoy, true},
      {{"--shot", "out", "--selftest"}, Mode::SelfTest, true},
      {{"--shot", "a", "--shot", "b"}, Mode::Shot, true, false, "a"},
      {{"--shot", "--force-fail"}, Mode::Shot, true, false, "--force-fail"},
      {{"--shot"}, Mode::Launch, true},
      {{"x", "--shot"}, Mode::Launch, true},
      // Exact, case-sensitive matches only; the capitalised form is still a "--" argument.
      {{"-selftest"}, Mode::Launch, false},
      {{"--SELFTEST"}, Mode::UnknownOption, true},
      {{"--selftest "}, Mode::UnknownOption, true},
      {{"x", "-", "-y"}, Mode::Launch, false},
  };
  for (const Case& c : cases) {
    // decide() expects the program path first, so even the empty row passes one element.
    const QStringList args = QStringList{"/usr/bin/tidewick"} + c.args;
    const Startup::Decision d = Startup::decide(args);
    const std::string label = args.join(' ').toStdString();
    EXPECT_STREQ(name(d.mode), name(c.mode)) << label;
    EXPECT_EQ(d.prohibited, c.prohibited) << label;
    EXPECT_EQ(d.forceFail, c.forceFail) << label;
    EXPECT_EQ(d.shotDir, c.shotDir) << label;
  }
}

// The "--" word stands in the program's place here, so it must not count as an argument.
TEST(Startup, ProgramPathIsNeverTakenForAFlag) { EXPECT_FALSE(Startup::decide({"--odd-program-name"}).prohibited); }

TEST(Startup, TestModesRenderOffscreenOnlyWithoutADisplay) {
  struct P {
    Mode mode;
    const char *qpa, *display, *wayland;
    bool offscreen;
  };
  // Against the first row, a display, a Wayland display or a chosen platform is each enough alone
  // to turn offscreen off, and so is an ordinary launch.
  const P cases[] = {
      {Mode::SelfTest, "", "", "", true},     {Mode::FocusGuardDecoy, "", "", "", true},
      {Mode::SelfTest, "", ":99", "", false}, {Mode::SelfTest, "", "", "wayland-0", false},
      {Mode::SelfTest, "xcb", "", "", false}, {Mode::Launch, "", "", "", false},
  };
  for (const P& p : cases)
    EXPECT_EQ(Startup::wantsOffscreen(p.mode, p.qpa, p.display, p.wayland), p.offscreen)
        << name(p.mode) << " qpa=" << p.qpa << " display=" << p.display << " wayland=" << p.wayland;
}

// The "Codes from email" section's content for every connector state.
#include <gtest/gtest.h>

#include "core/Format.h"
#include "panel/EmailCodesContent.h"

using namespace EmailCodesContent;

namespace {

// Two mailboxes are configured by default, so a test about a state or a button never meets the
// no-mailbox text by accident. Whatever is not set here keeps the default from Inputs; tests that
// need ostrelConnected, mailboxesRead, demo or settingsFile set it on the returned copy.
Inputs with(const MailState& s, Tokens t = Tokens::none) {
  Inputs in;
  in.state = s;
  in.tokens = t;
  in.configured = {"a@example.com", "b@example.com"};
  return in;
}

// Folds the filled flag into the title so that one list comparison checks wording, order and
// emphasis together: a filled "Try again" becomes "Try again*", a plain "Disconnect" stays as it
// is.
QStringList titles(const Content& c) {
  QStringList out;
  for (const auto& b : c.buttons) out << b.title + (b.filled ? "*" : "");
  return out;
}

}  // namespace

TEST(EmailSection, StateTable) {
  // One instant serves both the state and the expected "Last checked" line. Two separate clock
  // reads could fall on either side of a minute and fail the comparison.
  const QDateTime at = QDateTime::currentDateTimeUtc();
  struct Case {
    Inputs in;
    QList<Line> lines;
    QStringList buttons;  // "*": filled
    QList<Action> actions;
  };
  // Differs from the plain ready row only in ostrelConnected, so the change from 90 to 15 seconds
  // in the expected text can come from nothing else.
  Inputs fast = with(MailState::ready(at));
  fast.ostrelConnected = true;
  const QString lastChecked = "Last checked " + Dates::shortTime(at) + ".";
  const QString ready90 = "Ready. New email is checked every 90 seconds; codes wait 5 minutes for Ostrel Browser.";
  // Tokens decide how a failure looks. With stored or unreadable tokens the text gets the "Email
  // codes paused: " prefix and a retry beside Disconnect; with none, the bare text stands over a
  // filled "Connect email". An app id is cut to eight characters, so "abcdefghijklmnop" shows as
  // "abcdefgh" while "abc" stays whole. The row with tags and "&amp;" expects the failure text to
  // come through unchanged, neither escaped nor stripped.
  const Case cases[] = {
      {with(MailState::notConnected()), {}, {"Connect email*"}, {Action::connect}},
      {with(MailState::connecting()),
       {{"Waiting for the Quorvane sign-in to finish.", Tone::secondary, false}},
       {"Cancel"},
       {Action::cancel}},
      {with(MailState::awaitingApproval("abcdefghijklmnop"), Tokens::stored),
       {{"Signed in. One step left: approve Tidewick for your private mail in the Quorvane connector (app abcdefgh). "
         "Claude Code adds it on your word.",
         Tone::text, true}},
       {"Check again", "Disconnect"},
       {Action::checkAgain, Action::disconnect}},
      {with(MailState::awaitingApproval("abc")),
       {{"Signed in. One step left: approve Tidewick for your private mail in the Quorvane connector (app abc). Claude "
         "Code adds it on your word.",
         Tone::text, true}},
       {"Check again", "Disconnect"},
       {Action::checkAgain, Action::disconnect}},
      {with(MailState::ready(std::nullopt)), {{ready90, Tone::secondary, false}}, {"Disconnect"}, {Action::disconnect}},
      {with(MailState::ready(at)),
       {{ready90, Tone::secondary, false}, {lastChecked, Tone::meta, false}},
       {"Disconnect"},
       {Action::disconnect}},
      {fast,
       {{"Ready. New email is checked every 15 seconds while Ostrel Browser is open.", Tone::secondary, false},
        {lastChecked, Tone::meta, false}},
       {"Disconnect"},
       {Action::disconnect}},
      {with(MailState::failed("Gmail 500."), Tokens::stored),
       {{"Email codes paused: Gmail 500.", Tone::error, true}},
       {"Try again*", "Disconnect"},
       {Action::checkAgain, Action::disconnect}},
      {with(MailState::failed("The keyring is locked."), Tokens::unreadable),
       {{"Email codes paused: The keyring is locked.", Tone::error, true}},
       {"Try again*", "Disconnect"},
       {Action::checkAgain, Action::disconnect}},
      {with(MailState::failed("The sign-in finished without a code.")),
       {{"The sign-in finished without a code.", Tone::error, true}},
       {"Connect email*"},
       {Action::connect}},
      {with(MailState::failed("<b>bold</b> &amp; <a href=x>link</a>"), Tokens::stored),
       {{"Email codes paused: <b>bold</b> &amp; <a href=x>link</a>", Tone::error, true}},
       {"Try again*", "Disconnect"},
       {Action::checkAgain, Action::disconnect}},
  };
  // The checks are EXPECTs, so one wrong row does not hide the rows after it; describe() tells
  // which state failed.
  for (const Case& c : cases) {
    const Content got = content(c.in);
    EXPECT_EQ(got.title, "Codes from email");
    EXPECT_EQ(got.lines, c.lines) << c.in.state.describe().toStdString();
    EXPECT_EQ(titles(got), c.buttons) << c.in.state.describe().toStdString();
    // Actions are compared apart from titles because a title does not settle them: "Check again"
    // and "Try again" both have to carry checkAgain.
    QList<Action> actions;
    for (const auto& b : got.buttons) actions << b.action;
    EXPECT_EQ(actions, c.actions) << c.in.state.describe().toStdString();
  }
}

// One Inputs is changed step by step, so each expectation depends on the steps before it and the
// order matters.
TEST(EmailSection, TheDescriptionNamesTheMailboxes) {
  Inputs in = with(MailState::notConnected());
  EXPECT_TRUE(content(in).description.startsWith(
      "When a sign-in code arrives by email at a@example.com, b@example.com, such as"));
  // What the last check really read wins over the configured list: two mailboxes are configured,
  // but only b is named.
  in.mailboxesRead = {"b@example.com"};
  EXPECT_TRUE(content(in).description.contains("at b@example.com, such as"));
  in.mailboxesRead.clear();  // a check that read nothing names the whole list again
  EXPECT_TRUE(content(in).description.contains("at a@example.com, b@example.com, such as"));
  // Demo wins over the two configured addresses, which are still set at this point.
  in.demo = true;
  EXPECT_TRUE(content(in).description.contains("at you@example.com, such as"));
  // Demo is switched off before the list is emptied, so that the empty list alone decides the next
  // text.
  in.demo = false;
  in.configured.clear();
  in.settingsFile = "/home/sam/.config/Tidewick/com.quorvane.tidewick.json";
  EXPECT_TRUE(content(in).description.startsWith("No mailbox is set up for codes from email yet."));
  EXPECT_TRUE(
      content(in).description.contains("\"mailBoxes\" list of /home/sam/.config/Tidewick/com.quorvane.tidewick.json,"))
      << "names the key and the file";
}

// A failure that tells the person which button to press is shown beside that button: the sign-in's
// own failures leave no account, and their one button starts a new sign-in.
TEST(EmailSection, AFailureNamesButtonsTheSectionShows) {
  // The named titles are written by hand, not taken out of the sentence. A new failure sentence
  // needs its buttons listed here, or the loop checks nothing for it.
  const struct {
    const char* text;
    Tokens tokens;
    QStringList named;
  } cases[] = {
      {"Your browser could not open. Press Connect email again.", Tokens::none, {"Connect email"}},
      {"The sign-in sheet could not open. Press Connect email again.", Tokens::none, {"Connect email"}},
      {"The sign-in finished without a code. Press Connect email again.", Tokens::none, {"Connect email"}},
      {"That sign-in took too long. Press Connect email again.", Tokens::none, {"Connect email"}},
      {"Tidewick's Quorvane registration was reset. Press Connect email again.", Tokens::none, {"Connect email"}},
      {"The mail gateway refused Tidewick's sign-in. Press Try again, or Disconnect and connect again.",
       Tokens::stored,
       {"Try again", "Disconnect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Content got = content(with(MailState::failed(c.text), c.tokens));
    QStringList shown;
    for (const auto& b : got.buttons) shown << b.title;
    // Only the presence of the named buttons is required; an extra button passes here and is
    // caught by the state table instead.
    for (const QString& name : c.named) EXPECT_TRUE(shown.contains(name)) << shown.join(", ").toStdString();
  }
}

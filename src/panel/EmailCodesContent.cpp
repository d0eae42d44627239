/*
 * Turns a connector state into the section's title, description, lines and buttons, without
 * reading settings or the keyring itself. The mailboxes alone decide the description, while the
 * state decides the lines and buttons, so each can change without the other. The caller fills
 * Inputs first and draws the Content that comes back.
 */
#include "panel/EmailCodesContent.h"

#include <QTextBoundaryFinder>

#include "core/Format.h"

namespace EmailCodesContent {

namespace {

// Cuts at grapheme boundaries, so a letter and its combining accent are never split. A text with
// fewer than n characters returns whole, as the boundary search ends at -1 first.
QString firstCharacters(const QString& s, int n) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, s);
  int count = 0;
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary())
    if (++count == n) return s.left(at);
  return s;
}

}  // namespace

QString demoMailbox() { return QStringLiteral("you@example.com"); }

// Demo mode wins over real addresses, and the mailboxes read win over the configured list. An
// empty result makes content() explain how to set one up.
QStringList namedMailboxes(const Inputs& in) {
  if (in.demo) return {demoMailbox()};
  if (!in.mailboxesRead.isEmpty()) return in.mailboxesRead;
  return in.configured;
}

Content content(const Inputs& in) {
  Content c;
  c.title = QStringLiteral("Codes from email");
  const QStringList boxes = namedMailboxes(in);
  c.description =
      boxes.isEmpty()
          ? QStringLiteral(
                "No mailbox is set up for codes from email yet. Name your addresses in the \"mailBoxes\" "
                "list of %1, and Tidewick reads the sign-in codes that arrive there through your Quorvane "
                "mail connection.")
                .arg(in.settingsFile)
          : QStringLiteral(
                "When a sign-in code arrives by email at %1, such as a StubHub one-time pin, Tidewick reads it "
                "through your Quorvane mail connection and hands Ostrel the code and the service's name, "
                "marked From email.")
                .arg(boxes.join(QStringLiteral(", ")));

  // An unreadable keyring counts as stored here, so a locked one offers Try again instead of a new
  // sign-in. Only the failed state uses this.
  const bool stored = in.tokens != Tokens::none;
  const MailState& s = in.state;
  switch (s.kind) {
    // Leaves the lines empty, so code taking the first line has to check for one.
    case MailState::Kind::notConnected: c.buttons = {{QStringLiteral("Connect email"), true, Action::connect}}; break;
    case MailState::Kind::connecting:
      c.lines = {{QStringLiteral("Waiting for the Quorvane sign-in to finish."), Tone::secondary, false}};
      c.buttons = {{QStringLiteral("Cancel"), false, Action::cancel}};
      break;
    case MailState::Kind::awaitingApproval:
      c.lines = {{QStringLiteral("Signed in. One step left: approve Tidewick for your private mail in the Quorvane "
                                 "connector (app %1). Claude Code adds it on your word.")
                      .arg(firstCharacters(s.clientID, 8)),
                  Tone::text, true}};
      c.buttons = {{QStringLiteral("Check again"), false, Action::checkAgain},
                   {QStringLiteral("Disconnect"), false, Action::disconnect}};
      break;
    case MailState::Kind::ready:
      c.lines = {{in.ostrelConnected
                      ? QStringLiteral("Ready. New email is checked every 15 seconds while Ostrel Browser is open.")
                      : QStringLiteral("Ready. New email is checked every 90 seconds; codes wait 5 minutes for Ostrel "
                                       "Browser."),
                  Tone::secondary, false}};
      if (s.lastCheck)
        c.lines.append({QStringLiteral("Last checked %1.").arg(Dates::shortTime(*s.lastCheck)), Tone::meta, false});
      c.buttons = {{QStringLiteral("Disconnect"), false, Action::disconnect}};
      break;
    case MailState::Kind::failed:
      // Must stay the first line, because EmailCodesView announces the front line of a failure.
      // The "paused" prefix appears only when a sign-in exists to resume.
      c.lines = {{stored ? QStringLiteral("Email codes paused: ") + s.text : s.text, Tone::error, true}};
      // Stored tokens: Try again checks the account at once. None: the sign-in itself failed, its
      // sentences say "Press Connect email again", and the one button starting a new sign-in says so.
      if (stored)
        c.buttons = {{QStringLiteral("Try again"), true, Action::checkAgain},
                     {QStringLiteral("Disconnect"), false, Action::disconnect}};
      else c.buttons = {{QStringLiteral("Connect email"), true, Action::connect}};
      break;
  }
  return c;
}

}  // namespace EmailCodesContent

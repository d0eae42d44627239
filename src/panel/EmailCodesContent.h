#pragma once
#include <QList>
#include <QString>
#include <QStringList>

#include "core/MailState.h"

// What the settings page's "Codes from email" section shows for a connector state: a pure
// function of the state, whether Ostrel Browser is connected, demo mode, the mailboxes and
// whether tokens are stored. Texts from servers are plain text wherever they are shown.
namespace EmailCodesContent {

// A locked keyring counts as stored: the sign-in is still there, only unreadable for now.
enum class Tokens { none, stored, unreadable };
enum class Action { connect, cancel, checkAgain, disconnect };
enum class Tone { secondary, text, meta, error };

struct Line {
  QString text;
  Tone tone;
  bool fixedHeight;  // grows to its ideal height instead of being cut
  bool operator==(const Line&) const = default;
};

struct Button {
  QString title;
  bool filled;
  Action action;
  bool operator==(const Button&) const = default;
};

struct Content {
  QString title;
  QString description;
  QList<Line> lines;
  QList<Button> buttons;  // more than one: side by side, centred, 8 points apart
};

struct Inputs {
  MailState state;
  bool ostrelConnected = false;
  bool demo = false;
  QStringList mailboxesRead;  // Settings::mailBoxesRead
  QStringList configured;     // the connector's mailbox list
  QString settingsFile;       // the file that holds that list under Settings::mailBoxes
  Tokens tokens = Tokens::none;
};

Content content(const Inputs& in);
// The address a demo model names.
QString demoMailbox();
// The mailboxes the description names, or none when nothing is set up.
QStringList namedMailboxes(const Inputs& in);

}  // namespace EmailCodesContent

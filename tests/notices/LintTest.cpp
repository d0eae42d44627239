/*
 * Checks the wording rules that KXNoticeLint applies to a notice, comparing the exact messages and
 * their order. Building content and collecting violations happens in lint; one test walks the
 * edges of single rules, the other breaks many at once.
 */
#include <gtest/gtest.h>

#include "KXNoticeKit/KXNoticeLint.h"

namespace {
QStringList lint(const QString& title, const QString& body, QStringList keys = {}, const QString& note = {}) {
  KXNoticeContent c(title, body);
  c.keys = std::move(keys);
  c.keysNote = note;
  return KXNoticeLint::violations(c);
}
}  // namespace

// Length limits are inclusive: 38, 160 and 18 pass, one more fails. Spellings need a space in
// front, so "grey" opening a title is not caught. Two spelling faults are listed in the order of
// the rule table, not of the text: "colour" comes before "favourite".
TEST(NoticeLint, Boundaries) {
  struct Case {
    const char* name;
    QStringList got;
    QStringList want;
  } cases[] = {
      {"38-character title", lint(QString(38, 't'), "ok."), {}},
      {"39-character title", lint(QString(39, 't'), "ok."), {"title over 38 characters (39): it wraps"}},
      {"160-character body", lint("T", QString(160, 'b')), {}},
      {"161-character body",
       lint("T", QString(161, 'b')),
       {"body over 160 characters (161): the card becomes a letter"}},
      {"title of spaces", lint("   ", "ok."), {"empty title"}},
      {"title after spaces", lint("  Title", "ok."), {}},
      {"grey opening the title", lint("grey skies", "ok."), {}},
      {"grey after a space", lint("T", "a grey sky"), {"UK spelling 'grey'"}},
      {"press opening the body", lint("T", "PRESS the key"), {"body opens with an instruction to type (use keycaps)"}},
      {"type later in the body", lint("T", "Then type it"), {}},
      {"e.g. and like", lint("T", "things, like e.g. this"), {"hypothetical example in the body"}},
      {"18-character key", lint("T", "b", {QString(18, 'k')}), {}},
      {"19-character key",
       lint("T", "b", {QString(19, 'k')}),
       {"keycap '" + QString(19, 'k') + "' is a sentence, not a key"}},
      {"em dash in the note", lint("T", "b", {}, QString("a ") + QChar(0x2014) + " b"), {"em dash"}},
      {"en dash", lint("T", QString("a ") + QChar(0x2013) + " b"), {}},
      {"! inside the title", lint("Hey! you", "b"), {}},
      {"! ending the title", lint("Hey!", "b"), {"exclamation mark"}},
      {"spelling order", lint("T", "my favourite colour"), {"UK spelling 'colour'", "UK spelling 'favourite'"}},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.name;
}

TEST(NoticeLint, EveryRuleAtOnceInTableOrder) {
  const QString emDash(QChar(0x2014));
  // One space plus forty characters, of which one was replaced by a space, make 41: the title's
  // length is counted untrimmed. The empty body adds no line.
  const QStringList got = lint(" " + QString(40, 't').replace(5, 1, " "), "", {}, "");
  EXPECT_EQ(got, QStringList{"title over 38 characters (41): it wraps"});
  // The body counts 15 for "type currently ", 1 for the dash, 28 up to the space after "centre!"
  // and 150 x's, 194 in all. Its exclamation mark is caught in mid-text, unlike one inside a
  // title.
  KXNoticeContent all("", "type currently " + emDash + " a colour, like the centre! " + QString(150, 'x'));
  all.keys = {QString(20, 'k')};
  const QStringList lines = KXNoticeLint::violations(all);
  EXPECT_EQ(lines, (QStringList{"empty title", "body over 160 characters (194): the card becomes a letter", "em dash",
                                "'currently' (the card shows the state; the sentence need not)",
                                "body opens with an instruction to type (use keycaps)",
                                "hypothetical example in the body", "UK spelling 'colour'", "UK spelling 'centre'",
                                "exclamation mark", "keycap '" + QString(20, 'k') + "' is a sentence, not a key"}));
}

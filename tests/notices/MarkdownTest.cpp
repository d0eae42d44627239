/*
 * Runs KXMarkdown::parseInline over tables of input and compares each result as one compact
 * string. describe turns the styled spans into text such as S:Done| now, so a wrong split, a lost
 * style or a changed character shows up in a single comparison. The second test feeds input that
 * has to be refused with an error text.
 */
#include <gtest/gtest.h>

#include "KXNoticeKit/KXMarkdown.h"

namespace {
// One span per run, written as text with markers: S strong, E emphasis, C code, L link.
QString describe(const KXStyledText& t) {
  QStringList parts;
  for (const auto& s : t.spans) {
    QString m;
    if (s.strong) m += "S";
    if (s.emphasis) m += "E";
    if (s.code) m += "C";
    if (!s.link.isEmpty()) m += "L(" + s.link + ")";
    // The colon is written only after markers, so plain text stays bare. Markers keep the order S,
    // E, C, L: strong text in a link to x reads SL(x):bold.
    parts << (m.isEmpty() ? s.text : m + ":" + s.text);
  }
  return parts.join("|");
}
}  // namespace

TEST(Markdown, ReadsInlineSpansAndKeepsEverythingElse) {
  const std::vector<std::pair<QString, QString>> cases{
      {"**Done** now", "S:Done| now"},
      {"*a* and _b_", "E:a| and |E:b"},
      {"run `make all` here", "run |C:make all| here"},
      {"see [the site](https://example.com/a_(b)) now", "see |L(https://example.com/a_(b)):the site| now"},
      {"[**bold** link](x)", "SL(x):bold|L(x): link"},
      {"***both***", "SE:both"},
      {"2 * 3 * 4", "2 * 3 * 4"},
      {"snake_case_name", "snake_case_name"},
      {"\\*not emphasis\\*", "*not emphasis*"},
      {"# not a heading\n> nor a quote\n- nor a list", "# not a heading\n> nor a quote\n- nor a list"},
      {"two  spaces\n\nand a blank line", "two  spaces\n\nand a blank line"},
      {"<b>raw</b> &amp; <https://x>", "<b>raw</b> &amp; <https://x>"},
      {"**unclosed strong", "**unclosed strong"},
      {"[just brackets] stay", "[just brackets] stay"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    QString err;
    const auto out = KXMarkdown::parseInline(in, &err);
    ASSERT_TRUE(out) << in.toStdString() << ": " << err.toStdString();
    EXPECT_EQ(describe(*out), want) << in.toStdString();
  }
}

TEST(Markdown, ReportsWhatItCannotReadInsteadOfGuessing) {
  // 0xD800 is the first half of a UTF-16 pair, and the letter after it can't complete it.
  for (const QString& in :
       {QString("an `unclosed code span"), QString("[link](https://x"), QString("[link](https://x y)"),
        QString("lone ") + QChar(0xD800) + "surrogate", QString("nul ") + QChar(0) + "char"}) {
    QString err;
    EXPECT_FALSE(KXMarkdown::parseInline(in, &err)) << in.toStdString();
    EXPECT_FALSE(err.isEmpty());
  }
}

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <ctime>

#include "codes/CodeExtractor.h"
#include "codes/checks/CodeExtractorChecks.h"

using namespace codes;

namespace {
void expectAllOk(const selftest::Rows& rows) {
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_TRUE(r.ok) << r.name.toStdString();
}
}  // namespace

// The self-test's fixed sentences: eight codes found with their service, eighteen number
// texts that are no code, the delivery rule and the id form.
TEST(CodeExtractor, SelfTestSentences) {
  const auto rows = codesFromTextsChecks();
  EXPECT_EQ(rows.size(), 28u);
  expectAllOk(rows);
}

struct Sentence {
  const char* sender;
  const char16_t* text;
  const char* code;  // nullptr: no code
  const char* from;
};

class ExtractorSentences : public ::testing::TestWithParam<Sentence> {};

TEST_P(ExtractorSentences, FindsTheRightCodeOrNone) {
  const Sentence& s = GetParam();
  const auto got = CodeExtractor::extract(QString::fromUtf16(s.text), s.sender);
  if (!s.code) {
    EXPECT_FALSE(got) << got->code.toStdString();
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code.toStdString(), s.code);
  EXPECT_EQ(got->from.toStdString(), s.from);
}

INSTANTIATE_TEST_SUITE_P(Table, ExtractorSentences,
                         ::testing::Values(
                             // No short code for a personal sender: no name.
                             Sentence{"+14045550100", u"Your code is 482913. It expires in 10 minutes.", "482913", ""},
                             // Equal distance: six digits beat four even when the four come first.
                             Sentence{"", u"1234 code: 567890", "567890", ""},
                             // Equal distance and equal length: the earlier one.
                             Sentence{"", u"111111 code: 222222", "111111", ""},
                             // A "G-" code far from its phrase still beats a digit run right beside one.
                             Sentence{"22000", u"Use code 4821 now. G-482913", "482913", "Google"},
                             // A quantity is no code; an order number far enough back no longer rejects the run.
                             Sentence{"", u"Your verification code is 4821 hours away", nullptr, nullptr},
                             Sentence{"", u"Order 12 shipped separately from the rest of your items. Your code is 5521",
                                      "5521", ""},
                             // A colon-led name, and a leading "<#>" autofill tag.
                             Sentence{"", u"<#> Acme Bank: 482913 is your code", "482913", "Acme Bank"},
                             // A phrase but only a phone number, then a price.
                             Sentence{"", u"Enter 1 800 555 1212 to reach us", nullptr, nullptr},
                             Sentence{"", u"Your code is 4821 USD", nullptr, nullptr},
                             // Unpaired surrogates around the code do not stop the search.
                             Sentence{"", u"Your code is 482913 \xD800 ok", "482913", ""},
                             Sentence{"", u"\xDC00Your code is 482913", "482913", ""},
                             // No phrase at all.
                             Sentence{"", u"Meet at 4821 Main Street", nullptr, nullptr}));

TEST(CodeExtractor, CodeFromRunTable) {
  const std::pair<const char*, const char*> rows[] = {
      {"4821", "4821"},         {"123", nullptr},          {"123456789", nullptr},      {"12 34", "1234"},
      {"73 91 24", "739124"},   {"551 902", "551902"},     {"12-34-56", "123456"},      {"1 234567", "234567"},
      {"123 4567", nullptr},    {"404 555 1212", nullptr}, {"1 404 555 1212", nullptr}, {"2026-10-23", nullptr},
      {"10-23-2026", nullptr},  {"1234-56", nullptr},      {"12345 678", nullptr},      {"123 456 789", nullptr},
      {"12345 67890", nullptr}, {"12 123456 1", "123456"}};
  for (const auto& [run, code] : rows) {
    const auto got = CodeExtractor::codeFromRun(run);
    if (code) {
      ASSERT_TRUE(got) << run;
      EXPECT_EQ(got->toStdString(), code) << run;
    } else {
      EXPECT_FALSE(got) << run << " gave " << got->toStdString();
    }
  }
}

TEST(CodeExtractor, CleanTidiesNamesAndCutsOnCharacterBoundaries) {
  EXPECT_EQ(CodeExtractor::clean("Chase One Time"), "Chase");
  EXPECT_EQ(CodeExtractor::clean("Your Acme™ Security Code!"), "Acme");
  EXPECT_EQ(CodeExtractor::clean("-. B&H Photo .-"), "B&H Photo");
  EXPECT_EQ(CodeExtractor::clean("the code"), "");
  // 45 letters each with a combining accent: 40 characters kept, no accent cut off.
  QString accented;
  for (int i = 0; i < 45; ++i) accented += QStringLiteral("e\u0301");
  const QString cut = CodeExtractor::clean(accented);
  EXPECT_EQ(cut.size(), 80);
  EXPECT_TRUE(cut.endsWith(QStringLiteral("e\u0301")));
  // Letters outside the basic plane are letters too.
  EXPECT_EQ(CodeExtractor::clean(QString::fromUtf8("\xF0\x9D\x90\x80pp")), QString::fromUtf8("\xF0\x9D\x90\x80pp"));
}

TEST(CodeExtractor, IdHashesTheGuidOrTheRowId) {
  const QString a = CodeExtractor::id("p:0/ABC-123", 1);
  EXPECT_EQ(a, CodeExtractor::id("p:0/ABC-123", 2));
  const QByteArray expect = QCryptographicHash::hash("rowid:42", QCryptographicHash::Sha256).toHex().left(16);
  EXPECT_EQ(CodeExtractor::id("", 42), QString::fromLatin1(expect));
  EXPECT_NE(CodeExtractor::id("", 42), CodeExtractor::id("", 43));
}

// A long e-mail full of phrases and numbers is read in about a second of a core, three under the
// sanitizers; a reading that grows with the square of the text takes minutes. The bound is on the
// reading thread's own processor time: a busy machine stretches the wall clock many times over (67 s
// for this reading beside a full suite) but not the work done.
TEST(CodeExtractor, LongTextStaysFast) {
  QString text;
  for (int i = 0; i < 20000; ++i) text += QStringLiteral("Use code %1. ").arg(1000 + i % 9000);
  text += QStringLiteral("Your code is 482913.");
  const auto cpuMs = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  const qint64 before = cpuMs();
  const auto got = CodeExtractor::extract(text, "");
  EXPECT_LT(cpuMs() - before, 30000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, "482913");  // every run is next to a phrase; six digits win the tie
}

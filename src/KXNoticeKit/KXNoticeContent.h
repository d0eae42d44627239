#pragma once
#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>
#include <vector>

// The notice kit's value types: what a card says, how urgent it is, the palette a host may
// hand the kit, and the kit's own fixed look.

enum class KXNoticeTone { neutral, positive, caution, negative };

namespace KXNoticeTones {
// Exact raw-value match (case-sensitive, no trimming); none for anything else.
std::optional<KXNoticeTone> fromRaw(const QString& raw);
QString raw(KXNoticeTone t);
// neutral, positive, caution, negative: the order of the list of all cases.
const std::array<KXNoticeTone, 4>& all();
}  // namespace KXNoticeTones

size_t qHash(KXNoticeTone t, size_t seed = 0);

// A palette record the host can hand the kit, one per appearance. Cards keep it but paint
// with KXNoticeStyle.
struct KXNoticeTheme {
  QColor card, ink, ink2, ink3, line, keycap, positive, caution, negative;
  double cornerRadius = 13;

  KXNoticeTheme(QColor card, QColor ink, QColor ink2, QColor ink3, QColor line, QColor keycap, QColor positive,
                QColor caution, QColor negative, double cornerRadius = 13);
  QColor accent(KXNoticeTone t) const;
  // The desktop's own colours, resolved from the application palette each time it is asked
  // for, so it follows a switch between light and dark.
  static KXNoticeTheme system();
};

// The fixed dark look every card paints with, whatever the appearance and the theme.
namespace KXNoticeStyle {
const QColor& ink();
const QColor& dim();
const QColor& gold();
const QColor& blue();
const QColor& red();
const QColor& dest();
const QColor& onFill();
QColor accent(KXNoticeTone t);
// Top colour first.
std::array<QColor, 2> ground(KXNoticeTone t);
QString symbol(KXNoticeTone t);
bool isNotice(KXNoticeTone t);
}  // namespace KXNoticeStyle

struct KXNoticeFact {
  QString label;
  QString value;
  bool dest = false;
  KXNoticeFact(QString label, QString value, bool dest = false)
      : label(std::move(label)), value(std::move(value)), dest(dest) {}
  bool operator==(const KXNoticeFact&) const = default;
};

struct KXNoticeAction {
  QString id;
  QString title;
  bool primary = false;
  KXNoticeAction(QString id, QString title, bool primary = false)
      : id(std::move(id)), title(std::move(title)), primary(primary) {}
  bool operator==(const KXNoticeAction&) const = default;
};

// Styled text built by the kit's own inline-Markdown reader: runs of plain text, each with
// the styles that apply to it. Never HTML.
struct KXStyledSpan {
  QString text;
  bool strong = false;
  bool emphasis = false;
  bool code = false;
  QString link;  // the destination when the run is a link's text
  bool operator==(const KXStyledSpan&) const = default;
};

struct KXStyledText {
  std::vector<KXStyledSpan> spans;
  QString plain() const;
  bool operator==(const KXStyledText&) const = default;
};

using KXNoticeImage = std::shared_ptr<const QImage>;

struct KXNoticeContent {
  QString title;
  QString body;
  QStringList keys;
  QString keysNote;
  KXNoticeTone tone = KXNoticeTone::neutral;
  KXNoticeImage mark;  // compared by identity of the image object
  bool markIsTemplate = false;
  std::optional<double> dwell;
  std::optional<bool> sticky;
  std::optional<QString> id;
  QString kind;
  QString meta;
  std::vector<KXNoticeFact> facts;
  std::vector<KXNoticeAction> actions;
  std::optional<QString> symbol;
  bool markdown = false;
  // The whole title, where the one shown is clipped to fit the card: a reader hears this one.
  std::optional<QString> spokenTitle;

  KXNoticeContent(QString title, QString body, QStringList keys = {}, QString keysNote = {},
                  KXNoticeTone tone = KXNoticeTone::neutral, KXNoticeImage mark = {}, bool markIsTemplate = false,
                  std::optional<double> dwell = {}, std::optional<bool> sticky = {}, std::optional<QString> id = {},
                  QString kind = {}, QString meta = {}, std::vector<KXNoticeFact> facts = {},
                  std::vector<KXNoticeAction> actions = {}, std::optional<QString> symbol = {}, bool markdown = false);

  // The title as a reader hears it.
  QString titleHeard() const { return spokenTitle.value_or(title); }
  // An explicit sticky flag wins; otherwise a negative card sticks.
  bool isSticky() const { return sticky.value_or(tone == KXNoticeTone::negative); }
  // The body as styled text: inline Markdown when asked for and readable, else plain.
  KXStyledText bodyText() const;

  bool operator==(const KXNoticeContent& o) const;
  bool operator!=(const KXNoticeContent& o) const { return !(*this == o); }
};

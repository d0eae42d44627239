/*
 * Turns a notice's tone into names, colours and symbols, and builds, compares and styles the
 * record of what a card says. Tone names are the common thread: parsing and hashing both go
 * through raw(), so a renamed tone changes both. Colours come from two separate sources, a theme
 * resolved from the desktop palette and a fixed style that ignores it. Body text goes through the
 * Markdown reader when asked for and otherwise becomes a single unstyled span.
 */
#include "KXNoticeKit/KXNoticeContent.h"

#include <QGuiApplication>
#include <QHash>
#include <QPalette>

#include "KXNoticeKit/KXMarkdown.h"

namespace KXNoticeTones {
const std::array<KXNoticeTone, 4>& all() {
  static const std::array<KXNoticeTone, 4> tones{KXNoticeTone::neutral, KXNoticeTone::positive, KXNoticeTone::caution,
                                                 KXNoticeTone::negative};
  return tones;
}

QString raw(KXNoticeTone t) {
  switch (t) {
    case KXNoticeTone::neutral: return QStringLiteral("neutral");
    case KXNoticeTone::positive: return QStringLiteral("positive");
    case KXNoticeTone::caution: return QStringLiteral("caution");
    case KXNoticeTone::negative: return QStringLiteral("negative");
  }
  return {};
}

std::optional<KXNoticeTone> fromRaw(const QString& r) {
  // Searches the list of tones for a matching name, so a new tone has to be added to all() as well
  // as raw(); otherwise its name parses to nothing.
  for (KXNoticeTone t : all())
    if (raw(t) == r) return t;
  return std::nullopt;
}
}  // namespace KXNoticeTones

size_t qHash(KXNoticeTone t, size_t seed) { return ::qHash(KXNoticeTones::raw(t), seed); }

// The nine colours share one type, so the compiler cannot catch two arguments given in the wrong
// order; callers must follow this sequence.
KXNoticeTheme::KXNoticeTheme(QColor card, QColor ink, QColor ink2, QColor ink3, QColor line, QColor keycap,
                             QColor positive, QColor caution, QColor negative, double cornerRadius)
    : card(card),
      ink(ink),
      ink2(ink2),
      ink3(ink3),
      line(line),
      keycap(keycap),
      positive(positive),
      caution(caution),
      negative(negative),
      cornerRadius(cornerRadius) {}

QColor KXNoticeTheme::accent(KXNoticeTone t) const {
  switch (t) {
    case KXNoticeTone::neutral: return ink3;
    case KXNoticeTone::positive: return positive;
    case KXNoticeTone::caution: return caution;
    case KXNoticeTone::negative: return negative;
  }
  return ink3;
}

KXNoticeTheme KXNoticeTheme::system() {
  // The application palette is the desktop's; without a GUI application, Qt's default palette.
  const QPalette p =
      qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::palette() : QPalette();
  // Dark or light is judged from the window colour itself: a window of (30, 30, 30) has lightness
  // 30 and counts as dark, white has 255 and counts as light. The choice affects just the three
  // tone colours; the rest come straight from the palette.
  const bool dark = p.color(QPalette::Window).lightness() < 128;
  QColor secondary = p.color(QPalette::PlaceholderText);
  QColor quaternary = p.color(QPalette::WindowText);
  // A tenth of the text colour's opacity gives a faint tint over a dark or a light window alike,
  // so no separate value per appearance is needed.
  quaternary.setAlphaF(0.1);
  QColor separator = p.color(QPalette::WindowText);
  separator.setAlphaF(0.1);
  return KXNoticeTheme(p.color(QPalette::Window), p.color(QPalette::WindowText), secondary, secondary, separator,
                       quaternary, dark ? QColor(48, 209, 88) : QColor(52, 199, 89),
                       dark ? QColor(255, 159, 10) : QColor(255, 149, 0),
                       dark ? QColor(255, 69, 58) : QColor(255, 59, 48), 13);
}

namespace KXNoticeStyle {
// Like the colours below, built on first call, so static initialisers elsewhere can use it
// whatever order they run in, and the returned reference stays valid afterwards.
const QColor& ink() {
  static const QColor c(237, 230, 217);
  return c;
}
const QColor& dim() {
  static const QColor c(176, 169, 156);
  return c;
}
const QColor& gold() {
  static const QColor c(232, 180, 92);
  return c;
}
const QColor& blue() {
  static const QColor c(156, 194, 255);
  return c;
}
const QColor& red() {
  static const QColor c(242, 147, 127);
  return c;
}
const QColor& dest() {
  static const QColor c(127, 216, 196);
  return c;
}
const QColor& onFill() {
  static const QColor c(21, 18, 12);
  return c;
}

// Neutral and positive share blue here and share a ground too, which leaves symbol() as the one
// thing in this namespace that tells them apart.
QColor accent(KXNoticeTone t) {
  switch (t) {
    case KXNoticeTone::neutral:
    case KXNoticeTone::positive: return blue();
    case KXNoticeTone::caution: return gold();
    case KXNoticeTone::negative: return red();
  }
  return blue();
}

// Tones split into two pairs: a positive card gets the bluish gradient starting at (30, 36, 48), a
// negative one the brownish gradient starting at (34, 31, 24).
std::array<QColor, 2> ground(KXNoticeTone t) {
  if (isNotice(t)) return {QColor(30, 36, 48), QColor(21, 26, 35)};
  return {QColor(34, 31, 24), QColor(23, 21, 15)};
}

QString symbol(KXNoticeTone t) {
  switch (t) {
    case KXNoticeTone::neutral: return QStringLiteral("info");
    case KXNoticeTone::positive: return QStringLiteral("checkmark");
    case KXNoticeTone::caution: return QStringLiteral("exclamationmark");
    case KXNoticeTone::negative: return QStringLiteral("xmark");
  }
  return {};
}

bool isNotice(KXNoticeTone t) { return t == KXNoticeTone::neutral || t == KXNoticeTone::positive; }
}  // namespace KXNoticeStyle

QString KXStyledText::plain() const {
  QString s;
  for (const auto& span : spans) s += span.text;
  return s;
}

// The spoken title has no parameter and starts unset, so titleHeard() returns the shown title
// until a caller assigns the field.
KXNoticeContent::KXNoticeContent(QString title, QString body, QStringList keys, QString keysNote, KXNoticeTone tone,
                                 KXNoticeImage mark, bool markIsTemplate, std::optional<double> dwell,
                                 std::optional<bool> sticky, std::optional<QString> id, QString kind, QString meta,
                                 std::vector<KXNoticeFact> facts, std::vector<KXNoticeAction> actions,
                                 std::optional<QString> symbol, bool markdown)
    : title(std::move(title)),
      body(std::move(body)),
      keys(std::move(keys)),
      keysNote(std::move(keysNote)),
      tone(tone),
      mark(std::move(mark)),
      markIsTemplate(markIsTemplate),
      dwell(dwell),
      sticky(sticky),
      id(std::move(id)),
      kind(std::move(kind)),
      meta(std::move(meta)),
      facts(std::move(facts)),
      actions(std::move(actions)),
      symbol(std::move(symbol)),
      markdown(markdown) {}

KXStyledText KXNoticeContent::bodyText() const {
  if (markdown) {
    // When the reader yields nothing, control falls through and the body is shown as written,
    // marks included, rather than lost.
    if (auto parsed = KXMarkdown::parseInline(body)) return *parsed;
  }
  KXStyledText plain;
  // The three false values are strong, emphasis and code by position, so reordering the span's
  // fields would change this line's meaning. An empty body yields no spans at all.
  if (!body.isEmpty()) plain.spans.push_back(KXStyledSpan{body, false, false, false, {}});
  return plain;
}

// Compares what was set, not what it leads to: a negative card with sticky unset differs from one
// with sticky true, though both stick. Two separately loaded images with the same pixels also
// count as different.
bool KXNoticeContent::operator==(const KXNoticeContent& o) const {
  // Written out so that a new field cannot be forgotten silently: replace-by-id relies on it.
  return title == o.title && body == o.body && keys == o.keys && keysNote == o.keysNote && tone == o.tone &&
         mark.get() == o.mark.get() && markIsTemplate == o.markIsTemplate && dwell == o.dwell && sticky == o.sticky &&
         id == o.id && kind == o.kind && meta == o.meta && facts == o.facts && actions == o.actions &&
         symbol == o.symbol && markdown == o.markdown && spokenTitle == o.spokenTitle;
}

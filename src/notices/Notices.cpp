/*
 * Builds the text, tone and id of the notice cards and hands the kit its look and position. Card
 * builders go through make(), directly or by way of alertCard(), and server or error text passes
 * sentence() and then bodyClip() on its way into a body. The ids set here carry meaning later:
 * rules() picks out the refresh cards by id and opens() chooses the page by it. host() is read as
 * a card is built, so hostSource() has to be set before the first refresh card is made.
 */
#include "notices/Notices.h"

#include <QJsonObject>
#include <QUrl>

#include "BuildConfig.h"
#include "KXNoticeKit/KXNoticeText.h"
#include "ui/Theme.h"

namespace Notices {
namespace {
const QString kEllipsisStop = QString::fromUtf8("\u2026.");

// The ending is two characters long, so cutting at limit - 2 brings a clipped text to exactly the
// limit: with 38, a title of 38 characters stays whole and one of 39 becomes 36 plus the ending.
// That ending closes with a full stop, which keeps a clipped body within the rule that bodies end
// in one.
QString clip(const QString& s, int limit) {
  if (KXNoticeText::characters(s) <= limit) return s;
  return KXNoticeText::prefix(s, limit - 2) + kEllipsisStop;
}

// Text ending in "!" or a bare word gets a full stop added; one ending in "?" is left as it is.
QString sentence(const QString& s) {
  QString t = s.trimmed();
  if (t.endsWith('.') || t.endsWith('?')) return t;
  return t + ".";
}

// Only 1 takes the singular, so zero reads "0 alerts". The plural just adds an s, which limits it
// to regular nouns.
QString plural(int n, const QString& noun) { return QString::number(n) + " " + noun + (n == 1 ? "" : "s"); }

KXNoticeContent make(const QString& title, const QString& body, KXNoticeTone tone, const QString& id) {
  KXNoticeContent c(title, body);
  c.tone = tone;
  c.id = id;
  return c;
}

QString checkId(const Alert& a) { return "check-" + a.id; }

// An alert's card: its title clipped to fit the card, and whole for a reader.
KXNoticeContent alertCard(const Alert& a, const QString& body, KXNoticeTone tone) {
  // The id comes from the alert, so the checking card and the result card of one alert share it.
  // The spoken title is set only when clipping changed the title.
  KXNoticeContent c = make(titleClip(a.title), body, tone, checkId(a));
  if (c.title != a.title) c.spokenTitle = a.title;
  return c;
}

// A record that does not parse becomes a default Alert instead of stopping the samples.
Alert sampleAlert(const QJsonObject& o) { return Alert::from(o).value_or(Alert{}); }
}  // namespace

QString titleClip(const QString& title) { return clip(title, 38); }
QString bodyClip(const QString& body) { return clip(body, 150); }

const std::vector<KXNotice::Rule>& rules() {
  static const std::vector<KXNotice::Rule> list{
      {"the title is not just the app name (the card already shows the mark)",
       [](const KXNoticeContent& c) { return c.title != "Tidewick"; }},
      {"a finished refresh says what it found, in numbers",
       [](const KXNoticeContent& c) {
         // Cards with another id, the one still in progress and the failed one pass untested; what
         // remains is a successful refresh, whose body must hold a number.
         if (c.id != std::optional<QString>("refresh") || c.title == "Refreshing" || c.tone == KXNoticeTone::caution)
           return true;
         return std::any_of(c.body.begin(), c.body.end(), [](QChar ch) { return ch.isNumber(); });
       }},
      {"the body ends a sentence", [](const KXNoticeContent& c) { return c.body.endsWith('.'); }},
  };
  return list;
}

// Breaks the first rule with its title and the last with a body that has no full stop.
const KXNoticeContent& decoy() {
  static const KXNoticeContent d("Tidewick", "Refresh complete");
  return d;
}

// Returns a reference to the one stored function, so assigning through it changes the host for
// later calls everywhere. An emptied function makes host() return an empty string.
std::function<QString()>& hostSource() {
  static std::function<QString()> source = [] { return QUrl(QStringLiteral(TIDEWICK_WEB_ORIGIN)).host(); };
  return source;
}

QString host() { return hostSource() ? hostSource()() : QString(); }

KXNoticeContent signedIn(const QString& email) {
  return make("Signed in to Tidewick",
              "Watching every alert and package for " + (email.isEmpty() ? QStringLiteral("your account") : email) +
                  ". New alerts land here and in your desktop's notifications.",
              KXNoticeTone::positive, "signin");
}

KXNoticeContent refreshing(const QString& h) {
  return make("Refreshing", "Reading your alerts and packages from " + h + ".", KXNoticeTone::neutral, "refresh");
}

// The counts open the body in both outcomes, so the rule about numbers holds even when nothing
// fired. For 2, 12 and 3 the title is "2 alerts fired" and the body starts "12 alerts watching, 3
// packages on the way."
KXNoticeContent refreshed(int fired, int watching, int onTheWay) {
  const QString counts = plural(watching, "alert") + " watching, " + plural(onTheWay, "package") + " on the way.";
  if (fired < 1)
    return make("Up to date", counts + " Nothing new fired since your last look.", KXNoticeTone::positive, "refresh");
  return make(plural(fired, "alert") + " fired", counts + " Each one is in your desktop's notifications.",
              KXNoticeTone::positive, "refresh");
}

// The stop is added before clipping: a 150-character text without one grows to 151 and is then cut
// back to 150. In the other order it would end up one over the limit.
KXNoticeContent refreshFailed(const QString& message) {
  return make("Refresh did not finish", bodyClip(sentence(host() + " said: " + message)), KXNoticeTone::caution,
              "refresh");
}

KXNoticeContent checking(const Alert& a) {
  return alertCard(a, "Checking the page now. The result shows here in a moment.", KXNoticeTone::neutral);
}

// An error outranks the reading, so an alert that carries both shows the problem. A missing met
// value counts as not met.
KXNoticeContent checked(const Alert& a) {
  if (a.lastError)
    return alertCard(a, bodyClip(sentence("The check hit a problem: " + *a.lastError)), KXNoticeTone::caution);
  if (a.met.value_or(false))
    return alertCard(a, "Checked just now: " + a.reading() + ". Your condition is met.", KXNoticeTone::positive);
  return alertCard(a, "Checked just now: " + a.reading() + ". Still watching.", KXNoticeTone::neutral);
}

// Takes the error from the caller, not from the alert's own lastError, which checked() reports.
KXNoticeContent checkFailed(const Alert& a, const QString& error) {
  return alertCard(a, bodyClip(sentence("The check did not run: " + error)), KXNoticeTone::caution);
}

KXNoticeTheme theme(bool dark) {
  const auto c = [dark](const Pair& p, double opacity = 1.0) { return p.value(dark).color(opacity); };
  return KXNoticeTheme(c(Ink::card), c(Ink::text), c(Ink::secondary), c(Ink::meta), c(Ink::text, 0.12),
                       c(Ink::goldFill, 0.28), c(Ink::gold), c(Ink::caution), c(Ink::error), 13);
}

void adopt(KXNotice::Anchor anchor) {
  KXNotice::theme() = [](bool dark) { return theme(dark); };
  KXNotice::menuBarAnchor() = std::move(anchor);
  KXNotice::placementKey() = QStringLiteral("TidewickNoticePlacement");
}

// A card without an id compares unequal and so opens Alerts too.
TidewickSection opens(const KXNoticeContent& card) {
  return card.id == std::optional<QString>("signin") ? TidewickSection::today : TidewickSection::alerts;
}

// The three alerts take checked() through each of its outcomes: a is not met, b is met and c
// carries an error.
std::vector<KXNotice::Sample> cases() {
  const Alert a = sampleAlert({{"id", "41"},
                               {"type", "price"},
                               {"title", "Sony WH-1000XM6 headphones"},
                               {"last_value", QJsonObject{{"price", 328.0}, {"currency", "USD"}, {"met", false}}}});
  const Alert b = sampleAlert({{"id", "42"},
                               {"type", "price"},
                               {"title", "Le Creuset 5.5 qt Dutch oven"},
                               {"last_value", QJsonObject{{"price", 279.0}, {"currency", "USD"}, {"met", true}}}});
  const Alert c = sampleAlert({{"id", "43"},
                               {"type", "restock"},
                               {"title", "Patagonia Nano Puff, size M"},
                               {"last_error", "the page took too long to answer"}});
  return {
      {"signed-in", signedIn("test@example.com")},
      {"refreshing", refreshing(host())},
      {"refreshed", refreshed(0, 12, 3)},
      {"refreshed-fired", refreshed(2, 12, 3)},
      {"refresh-failed", refreshFailed("The network connection was lost.")},
      {"checking", checking(a)},
      {"checked", checked(a)},
      {"checked-met", checked(b)},
      {"checked-error", checked(c)},
  };
}

std::pair<bool, QString> writeShots(const QString& folder) {
  return KXNotice::writeShots(cases(),
                              {{"notice-light", theme(false), Ink::ground.light.color(), false},
                               {"notice-dark", theme(true), Ink::ground.dark.color(), true}},
                              folder);
}

}  // namespace Notices

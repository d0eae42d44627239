/*
 * Shows the tray panel as one fixed-width column: build() makes the widgets once, and model
 * signals then refresh them in place or rebuild single blocks. The block rebuilders empty their
 * own layout and refill it from the model's current values. The composer also depends on view
 * state (composing_, draft_, note_, working_, fieldFocused_), so callers change those fields first
 * and call rebuildComposer() after. Tab order and size are settled later, in queued passes that
 * merge the requests of one event loop turn. Actions that show a section of the main window go
 * through navigate(), which closes the panel before the next step runs.
 */
#include "panel/PanelView.h"

#include <QApplication>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QShortcut>
#include <QTimer>

#include "core/AppModel.h"
#include "core/Format.h"
#include "core/Note.h"
#include "platform/Announcement.h"
#include "platform/QuitPath.h"
#include "system/TouchDensity.h"
#include "ui/Fonts.h"
#include "ui/Links.h"
#include "ui/Symbols.h"

namespace {
const QString kDot = QStringLiteral(" \u00B7 ");
// These titles are also keys: valueText() and packageSection() compare a section's title with
// them, so a heading passed as a separate literal with other wording would silently take the wrong
// branch.
const QString kArrivingToday = QStringLiteral("Arriving today");
const QString kLate = QStringLiteral("Late");
const QString kArrived = QStringLiteral("Arrived");
constexpr int kTarget = TouchDensity::kTarget;

// Both word forms bring their own leading space, and zero takes the plural: 1 gives "1 package
// arrived", 0 would give "0 packages arrived". The words are read as Latin-1, so other characters
// would come out garbled.
QString counted(qsizetype n, const char* one, const char* many) {
  return QString::number(n) + QString::fromLatin1(n == 1 ? one : many);
}

Text* line(const QString& text, const QFont& font, DynamicColor color) {
  auto* t = new Text(text, font, color);
  t->setElide(Qt::ElideRight);
  return t;
}

// Gives one widget its own margins inside a layout that has a single spacing for its items. The
// box becomes the widget's parent, so removing the box removes both.
QWidget* padded(QWidget* w, QMargins m) {
  auto* box = new QWidget;
  stack::v(box, 0, m)->addWidget(w);
  return box;
}

// The gold strip under the hero while the lists hold sample data.
class SampleStrip : public QWidget {
 public:
  // The font is set on the widget itself because sizeHint() and paintEvent() both measure with
  // font(); a font set just for painting would leave the height wrong.
  SampleStrip() {
    setFont(Fonts::system(10.5, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setObjectName(QStringLiteral("sampleBanner"));
    setAccessibleName(text());
  }
  static QString text() { return QStringLiteral("Showing sample packages"); }
  // Three points above and below the text. The width of 100 is a mere hint, since the horizontal
  // policy lets the strip expand.
  QSize sizeHint() const override { return {100, QFontMetrics(font()).height() + 6}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint::fill(p, rect(), 6, Color::aGoldFill);
    p.setFont(font());
    p.setPen(QColor(Color::aOnGold));
    // The text rectangle loses 8 points on each side, so the text is elided to width() - 16; the
    // two figures have to change together.
    p.drawText(rect().adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fontMetrics().elidedText(text(), Qt::ElideRight, width() - 16));
  }
};

// The strip's gear: a quiet button on the symbol, its finger target growing to the leading side.
class SettingsGear : public QuietButton {
 public:
  explicit SettingsGear(std::function<void()> action) : QuietButton(std::move(action)) {
    setObjectName(QStringLiteral("settingsGear"));
    setAccessibleName(QStringLiteral("Settings"));
    setToolTip(QStringLiteral("Settings  Ctrl+,"));
    auto* l = stack::h(this, 0);
    // The stretch takes whatever width the target gains, which holds the 18 by 18 symbol frame at
    // the trailing edge.
    l->addStretch(1);
    auto* frame = new QWidget;
    frame->setFixedSize(18, 18);
    stack::h(frame, 0)->addWidget(new SymbolView(QStringLiteral("gearshape"), 13, Color::aSecondary), 0,
                                  Qt::AlignCenter);
    l->addWidget(frame, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    apply();
    QObject::connect(&TouchDensity::shared(), &TouchDensity::fingerChanged, this, [this] { apply(); });
  }

 private:
  void apply() { setFixedSize(fingerTarget(QSize(18, 18), kTarget)); }
};

// The pointer is taken by value so that it lives in the coroutine across the waits. The model can
// be destroyed while the refresh is suspended, hence the second check before polling, which starts
// once the refresh has finished.
QCoro::Task<> refreshThenPoll(QPointer<AppModel> model) {
  if (!model) co_return;
  co_await model->refreshAll();
  if (!model) co_return;
  co_await model->pollEvents();
}
}  // namespace

// StripVerb ----------------------------------------------------------------------------------

StripVerb::StripVerb(const QString& title, const QString& help, std::function<void()> action, QWidget* parent)
    : QuietButton(std::move(action), nullptr, parent), title_(title) {
  setFont(Fonts::system(12, QFont::Medium));
  setToolTip(help);
  setAccessibleName(title);
  setAccessibleDescription(help);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // sizeHint() depends on the finger mode, so the layout has to ask for it again; the repaint
  // follows because labelBox() centres the label in the new height.
  connect(&TouchDensity::shared(), &TouchDensity::fingerChanged, this, [this] {
    updateGeometry();
    update();
  });
}

// refreshStrip() calls this on every refresh, error and time change, so an unchanged title returns
// early. A new title alters the label's width, which is why the geometry is updated along with the
// paint.
void StripVerb::setTitle(const QString& title) {
  if (title == title_) return;
  title_ = title;
  setAccessibleName(title);
  updateGeometry();
  update();
}

// The text plus 4 points left and right and 2 above and below. commandStrip() counts on those 4
// points when it lines the verbs up with the footer.
QSize StripVerb::labelSize() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(title_) + 8, fm.height() + 4};
}

QSize StripVerb::sizeHint() const { return fingerTarget(labelSize(), kTarget); }

// The painted label can be smaller than the widget, whose extra area still takes presses. It
// starts at the left edge and is centred vertically: a label 20 high in a widget 44 high starts at
// y = 12.
QRectF StripVerb::labelBox() const {
  const QSize l = labelSize();
  return QRectF(0, (height() - l.height()) / 2.0, l.width(), l.height());
}

void StripVerb::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF box = labelBox();
  if (hovered()) {
    paint::fill(p, box, 5, Color::aWash);
    paint::strokeInside(p, box, 5, Color::aHairline);
  }
  p.setFont(font());
  p.setPen(QColor(Color::aGold));
  p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, title_);
}

// PanelView: texts ------------------------------------------------------------------------------

QString PanelView::heroLine(bool signedIn, const std::optional<Review>& review, const QList<AlertEvent>& events,
                            const QDateTime& now) {
  // The first case that applies wins, in the order today, late, arrived, alerts. With 2 packages
  // due today and 3 late, the line is "2 packages arriving today" and the late ones go unmentioned
  // here. A missing review counts as three empty lists.
  if (!signedIn) return QStringLiteral("Alerts for anything");
  const qsizetype today = review ? review->today.size() : 0;
  const qsizetype late = review ? review->late.size() : 0;
  const qsizetype arrived = review ? review->arrived.size() : 0;
  // Both sides are compared as local days. An event at 23:30 UTC counts for the next day where
  // local time is two hours ahead, since it is 01:30 there. Events without a valid time are
  // skipped.
  const QDate day = now.toLocalTime().date();
  qsizetype fired = 0;
  for (const AlertEvent& e : events)
    if (e.ts.isValid() && e.ts.toLocalTime().date() == day) ++fired;
  if (today > 0) return counted(today, " package arriving today", " packages arriving today");
  if (late > 0) return counted(late, " package is running late", " packages are running late");
  if (arrived > 0) return counted(arrived, " package arrived", " packages arrived");
  if (fired == 0) return QStringLiteral("All quiet today");
  return counted(fired, " alert fired today", " alerts fired today");
}

QString PanelView::subline(bool signedIn, const std::optional<Review>& review, const QList<Alert>& alerts,
                           const QDateTime& now) {
  // Signed in, the day comes first and each count joins it when above zero, for example the day,
  // "3 on the way" and "2 watching" with dots between. An alert counts as watched when its status
  // is exactly "active".
  if (!signedIn) return QStringLiteral("Sign in to see your packages and alerts");
  QStringList parts{Dates::weekdayDay(now)};
  if (review && !review->onTheWay.isEmpty()) parts << QString::number(review->onTheWay.size()) + " on the way";
  qsizetype watching = 0;
  for (const Alert& a : alerts)
    if (a.status == QLatin1String("active")) ++watching;
  if (watching > 0) parts << QString::number(watching) + " watching";
  return parts.join(kDot);
}

// The overloads without arguments supply the model's current values and the clock; the static ones
// work from their arguments alone, so a fixed time gives a repeatable text.
QString PanelView::heroLine() const {
  return heroLine(model_.signedIn(), model_.review(), model_.events(), QDateTime::currentDateTime());
}
QString PanelView::subline() const {
  return subline(model_.signedIn(), model_.review(), model_.alerts(), QDateTime::currentDateTime());
}

// An empty string counts as missing, for the name and the code alike. The name wins; otherwise the
// code is shown in capitals, so "abc" becomes "ABC". With neither, the caller chooses the
// fallback.
std::optional<QString> PanelView::carrierLabel(const Package& p) {
  if (p.carrierName && !p.carrierName->isEmpty()) return *p.carrierName;
  if (p.carrier && !p.carrier->isEmpty()) return p.carrier->toUpper();
  return std::nullopt;
}

QString PanelView::valueText(const QString& section, const Package& p, const QDateTime& now) {
  // Out for delivery outranks the carrier, and the status name stands in when there is no carrier
  // label.
  if (section == kArrivingToday) {
    if (p.status == QLatin1String("out_for_delivery")) return QStringLiteral("Out for delivery");
    return carrierLabel(p).value_or(p.statusName());
  }
  if (section == kLate) {
    // The first ten characters are the YYYY-MM-DD part of an ISO time, so an estimate with or
    // without a clock time parses alike. A missing or unreadable estimate falls through to the
    // status name.
    if (p.eta)
      if (const auto day = Dates::parseIsoDay(p.eta->left(10))) return QStringLiteral("Due ") + Dates::weekdayDay(*day);
    return p.statusName();
  }
  // Reached for every title other than the two above, not just for "Arrived"; a new section needs
  // its own branch before this line.
  if (p.deliveredAt) return Dates::shortDate(*p.deliveredAt, now);
  return QStringLiteral("Delivered");
}

// PanelView: building ---------------------------------------------------------------------------

PanelView::PanelView(AppModel& model, TouchDensity& touch, std::function<void(TidewickSection)> openWindow,
                     std::function<void()> close, bool previewComposer, QWidget* parent)
    : QWidget(parent),
      model_(model),
      touch_(touch),
      openWindow_(std::move(openWindow)),
      close_(std::move(close)),
      previewComposer_(previewComposer) {
  followAppearance();
  setObjectName(QStringLiteral("panel"));
  setFixedWidth(kWidth);
  setAutoFillBackground(false);
  // Has to come before the connections: their slots use banner_, error_, refresh_ and the other
  // widgets without null checks, and build() is what creates them.
  build();
  // These four cover what the two hero texts read from the model. The date in them also depends on
  // the clock, but no timer here refreshes it.
  for (auto sig :
       {&AppModel::signedInChanged, &AppModel::reviewChanged, &AppModel::eventsChanged, &AppModel::alertsChanged})
    connect(&model_, sig, this, &PanelView::refreshHero);
  connect(&model_, &AppModel::signedInChanged, this, &PanelView::rebuildBody);
  // The sign-in pill changes its title and action with this flag, and rebuildBody() is what makes
  // that pill.
  connect(&model_, &AppModel::quorvaneReadyChanged, this, &PanelView::rebuildBody);
  connect(&model_, &AppModel::sampleChanged, this, [this] {
    banner_->setVisible(model_.sample());
    relayout();
  });
  connect(&model_, &AppModel::reviewChanged, this, &PanelView::rebuildPackages);
  connect(&model_, &AppModel::eventsChanged, this, &PanelView::rebuildFired);
  // The strip is refreshed too, because refreshStrip() hides the time of the last refresh while
  // there is an error text.
  connect(&model_, &AppModel::errorTextChanged, this, [this] {
    error_->setText(model_.errorText().value_or(QString()));
    error_->setVisible(model_.errorText().has_value());
    refreshStrip();
    relayout();
  });
  connect(&model_, &AppModel::refreshingChanged, this, &PanelView::refreshStrip);
  connect(&model_, &AppModel::lastRefreshChanged, this, &PanelView::refreshStrip);
  // The "All alerts" link moves between the section's header and a row of its own with the finger
  // mode, so resizing alone would not do.
  connect(&touch_, &TouchDensity::fingerChanged, this, [this] {
    rebuildFired();
    relayout();
  });
  // The tooltips name these keys; they work while the panel has the keyboard.
  auto* refreshKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+R")), this);
  connect(refreshKey, &QShortcut::activated, this, [this] { refresh_->click(); });
  auto* settingsKey = new QShortcut(QKeySequence(QStringLiteral("Ctrl+,")), this);
  // The cast holds because commandStrip() puts a SettingsGear, which is a QuietButton, in gear_.
  // Storing another kind of widget there would break it.
  connect(settingsKey, &QShortcut::activated, this, [this] { static_cast<QuietButton*>(gear_)->click(); });
}

void PanelView::build() {
  // One point above and below for the hairline frame.
  auto* l = stack::v(this, 0, {0, 1, 0, 1});
  auto* heroBox = new QWidget;
  auto* hl = stack::v(heroBox, 3, {16, 14, 16, 10});
  hero_ = line(QString(), Fonts::serif(17), Color::aText);
  hero_->setObjectName(QStringLiteral("heroLine"));
  sub_ = line(QString(), Fonts::meta(), Color::aMeta);
  sub_->setObjectName(QStringLiteral("subline"));
  hl->addWidget(hero_);
  hl->addWidget(sub_);
  l->addWidget(heroBox);

  banner_ = padded(new SampleStrip, {16, 0, 16, 8});
  banner_->setVisible(model_.sample());
  l->addWidget(banner_);

  // Both bodies exist for the panel's whole life and rebuildBody() switches their visibility. The
  // layout made here is emptied and refilled later, not replaced.
  signedOut_ = new QWidget;
  stack::v(signedOut_, 8, {16, 0, 16, 14});
  l->addWidget(signedOut_);

  signedIn_ = new QWidget;
  auto* il = stack::v(signedIn_, 12, {8, 0, 8, 12});
  // Each block has a nested layout of its own, so one can be emptied and refilled without
  // disturbing the order of packages, fired alerts and composer.
  for (QVBoxLayout** block : {&packages_, &fired_, &composer_}) {
    *block = new QVBoxLayout;
    (*block)->setSpacing(12);
    (*block)->setContentsMargins(0, 0, 0, 0);
    il->addLayout(*block);
  }
  error_ = new Text(model_.errorText().value_or(QString()), Fonts::system(11), Color::aError);
  error_->setObjectName(QStringLiteral("errorText"));
  error_->setWrap(true);
  error_->setVisible(model_.errorText().has_value());
  il->addWidget(error_);
  l->addWidget(signedIn_);

  // Takes any spare height, which keeps the command strip at the bottom edge.
  l->addStretch(1);
  l->addWidget(commandStrip());

  // These write to widgets made above, including those from commandStrip(), so they come last.
  // retab() runs directly to give the first tab order at once; the pass that rebuildBody() queued
  // still follows.
  refreshHero();
  rebuildBody();
  refreshStrip();
  retab();
}

void PanelView::refreshHero() {
  hero_->setText(heroLine());
  sub_->setText(subline());
}

// The flag is cleared first, so a rebuild after this point can queue another pass. Stops are
// chained in pairs: a, b, c gives a to b, then b to c. Fewer than two stops leave nothing to do.
void PanelView::retab() {
  retabQueued_ = false;
  const std::vector<QWidget*> stops = tabStopsInLayoutOrder(this, true);
  for (size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

void PanelView::retabSoon() {
  // Once all of one change's rebuilds are done.
  if (retabQueued_) return;
  // rebuildBody() and the three rebuilders it calls ask for a pass each; the flag turns those four
  // requests into one.
  retabQueued_ = true;
  QTimer::singleShot(0, this, &PanelView::retab);
}

void PanelView::rebuildBody() {
  retabSoon();
  // Declared before anything is cleared and alive until the function returns, so it spans both the
  // removal of the old widgets and the making of the new ones.
  FocusKeeper keep(this);
  const bool in = model_.signedIn();
  signedIn_->setVisible(in);
  signedOut_->setVisible(!in);
  // Cleared in both states: signing in must drop the pitch, and a repeated signal while signed out
  // would otherwise add a second copy below the first.
  stack::clear(signedOut_->layout());
  if (!in) {
    auto* l = static_cast<QVBoxLayout*>(signedOut_->layout());
    l->addWidget(new SectionHeader(QStringLiteral("Get started")));
    auto* pitch = new Text(
        QStringLiteral("Price drops, restocks, page changes and every package you are waiting on, in your tray."),
        Fonts::system(12), Color::aSecondary);
    pitch->setWrap(true);
    l->addWidget(pitch);
    auto* row = new QWidget;
    auto* rl = stack::h(row, 8);
    // A separate copy of the pointer lets the delayed sign-in below capture the model without the
    // view.
    AppModel* m = &model_;
    Pill* go = model_.quorvaneReady() ? new Pill(QStringLiteral("Continue with Quorvane"), true,
                                                 [this, m] {
                                                   navigate([this] { showSection(TidewickSection::settings); });
                                                   // The model's own work: it runs after the panel has gone.
                                                   QTimer::singleShot(400, m, [m] {
                                                     // With the model as the timer's context, the call is
                                                     // dropped if the model is destroyed within the 400
                                                     // ms. The demo state is read when the timer fires,
                                                     // not at the press.
                                                     if (!m->demo()) m->startQuorvaneSignIn();
                                                   });
                                                 })
                                      : new Pill(QStringLiteral("Sign in"), true, [this] {
                                          navigate([this] { showSection(TidewickSection::settings); });
                                        });
    go->setObjectName(QStringLiteral("signIn"));
    rl->addWidget(go);
    rl->addStretch(1);
    l->addWidget(row);
  }
  // Called when signed out as well: each of the three empties its block before it checks the
  // sign-in, and that is how the old rows disappear after signing out.
  rebuildPackages();
  rebuildFired();
  rebuildComposer();
  relayout();
}

// The title serves as heading, object name and the key for valueText(). The header shows the full
// count even when the rows are capped: with a cap of 3 and 5 packages it says 5, lists three and
// ends with "2 more".
QWidget* PanelView::packageSection(const QString& title, const QList<Package>& packages) {
  auto* box = new QWidget;
  box->setObjectName(title);
  auto* l = stack::v(box, 2);
  l->addWidget(padded(new SectionHeader(title, new Text(QString::number(packages.size()), Fonts::meta(), Color::aMeta)),
                      {8, 0, 8, 2}));
  const QDateTime now = QDateTime::currentDateTime();
  for (qsizetype i = 0; i < packages.size() && i < kPackageRows; ++i) {
    const Package& p = packages[i];
    // Gold marks every row of the late section, and in the other sections a package that is out
    // for delivery.
    const bool gold = title == kLate || p.status == QLatin1String("out_for_delivery");
    auto* value = new Text(valueText(title, p, now), Fonts::meta(), gold ? Color::aGold : Color::aSecondary);
    value->setObjectName(QStringLiteral("value"));
    l->addWidget(new HoverRow([this] { navigate([this] { showSection(TidewickSection::packages); }); },
                              Qt::AlignVCenter, line(p.title, Fonts::row(), Color::aText), value));
  }
  if (packages.size() > kPackageRows) {
    auto* more = new HoverRow(
        [this] { navigate([this] { showSection(TidewickSection::today); }); }, Qt::AlignVCenter,
        line(QString::number(packages.size() - kPackageRows) + " more", Fonts::system(12), Color::aGold), nullptr);
    more->setObjectName(QStringLiteral("more"));
    l->addWidget(more);
  }
  return box;
}

void PanelView::rebuildPackages() {
  retabSoon();
  FocusKeeper keep(this);
  stack::clear(packages_);
  if (!model_.signedIn()) return;
  const auto review = model_.review();
  // Packages that are merely on the way do not count here. With 4 of them and the three lists
  // empty, the placeholder below says "4 on the way, nothing due today".
  if (review && (!review->today.isEmpty() || !review->late.isEmpty() || !review->arrived.isEmpty())) {
    const std::pair<QString, QList<Package>> sections[] = {
        {kArrivingToday, review->today}, {kLate, review->late}, {kArrived, review->arrived}};
    // Empty lists get no heading. The order matches the precedence in heroLine(), so the section
    // the hero line speaks of is the first one shown.
    for (const auto& [title, list] : sections)
      if (!list.isEmpty()) packages_->addWidget(packageSection(title, list));
  } else {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("Packages"));
    auto* l = stack::v(box, 4);
    l->addWidget(padded(new SectionHeader(QStringLiteral("Packages")), {8, 0, 8, 0}));
    const QString lead = review && !review->onTheWay.isEmpty()
                             ? QString::number(review->onTheWay.size()) + " on the way, nothing due today"
                             : QStringLiteral("Add a tracking number or an order email");
    auto* add = new Text(QStringLiteral("Add"), Fonts::system(12, QFont::Medium), Color::aGold);
    auto* row = new HoverRow([this] { navigate([this] { showSection(TidewickSection::packages); }); }, Qt::AlignVCenter,
                             line(lead, Fonts::row(), Color::aSecondary), add);
    row->setObjectName(QStringLiteral("placeholder"));
    l->addWidget(row);
    packages_->addWidget(box);
  }
  relayout();
}

void PanelView::rebuildFired() {
  retabSoon();
  FocusKeeper keep(this);
  stack::clear(fired_);
  if (!model_.signedIn()) return;
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("Fired"));
  auto* l = stack::v(box, 2);
  auto showAlerts = [this] { navigate([this] { showSection(TidewickSection::alerts); }); };
  QuietButton* link = nullptr;
  // One of two forms is built: this link in the header, or with a finger the full row at the end
  // of the section. In finger mode link stays null and the header goes without it.
  if (!touch_.finger()) {
    link = new QuietButton(showAlerts,
                           new Text(QStringLiteral("All alerts"), Fonts::system(11, QFont::Medium), Color::aGold));
    link->setObjectName(QStringLiteral("allAlerts"));
    link->setAccessibleName(QStringLiteral("All alerts"));
  }
  l->addWidget(padded(new SectionHeader(QStringLiteral("Fired"), link), {8, 0, 8, 2}));
  const QList<AlertEvent> events = model_.events();
  if (events.isEmpty()) {
    // Opens the composer and leaves the last note in view: only "New alert" clears it.
    auto* watch = new HoverRow(
        [this] { startComposing(false); }, Qt::AlignVCenter,
        line(QStringLiteral("Watch a price, a restock or a page"), Fonts::row(), Color::aSecondary), nullptr);
    watch->setObjectName(QStringLiteral("watch"));
    l->addWidget(watch);
  }
  const QDateTime now = QDateTime::currentDateTime();
  // Takes the first kEventRows events in the order the model gives them; nothing is sorted here,
  // and "All alerts" leads to the rest.
  for (qsizetype i = 0; i < events.size() && i < kEventRows; ++i) {
    const AlertEvent& e = events[i];
    auto* lines = new QWidget;
    auto* ll = stack::v(lines, 1, {0, 3, 0, 3});
    ll->addWidget(line(e.summary, Fonts::row(), Color::aText));
    if (e.title) ll->addWidget(line(*e.title, Fonts::system(11), Color::aSecondary));
    // The time sits on the summary's baseline.
    auto* when = new Text(Dates::relative(e.ts, now), Fonts::meta(), Color::aMeta);
    // The 3 repeats the top margin of the lines beside it, and the difference in ascent lowers the
    // smaller font to the same baseline: ascents of 13 and 10 give 3 + 13 - 10 = 6. Changing the
    // margin of lines means changing this too.
    when->setContentsMargins(0, 3 + QFontMetrics(Fonts::row()).ascent() - QFontMetrics(Fonts::meta()).ascent(), 0, 0);
    // The event is captured by value, because e refers into a local list that is gone by the time
    // the row is pressed.
    auto* row = new HoverRow([this, e] { open(e); }, Qt::AlignTop, lines, when);
    row->setObjectName(QStringLiteral("event"));
    l->addWidget(row);
  }
  if (touch_.finger()) {
    auto* trailing = new SymbolView(QStringLiteral("chevron.right"), 11, Color::aGold);
    auto* all = new HoverRow(showAlerts, Qt::AlignVCenter,
                             line(QStringLiteral("All alerts"), Fonts::row(), Color::aGold), trailing);
    all->setObjectName(QStringLiteral("allAlertsRow"));
    l->addWidget(all);
  }
  fired_->addWidget(box);
  relayout();
}

void PanelView::rebuildComposer() {
  retabSoon();
  // The old content stays on show until the focus is in the new: removed first, it would hand
  // the focus on down the panel, and the field's own focus would come after as an echo a reader
  // drops. A focus in the composer goes into what replaces it: the field when it opens, "New
  // alert" when it closes, the control of the same name when it stays open.
  ContentSwap swap(this);
  QWidget* had = swap.had();
  bool inComposer = false, wasOpen = false;
  // This reads the old widgets and their names, so it has to run before they are retired. A widget
  // is not its own ancestor, hence the separate test for the focused widget being the item itself.
  for (int i = 0; i < composer_->count(); ++i) {
    QWidget* w = composer_->itemAt(i)->widget();
    if (!w) continue;
    if (had && (w == had || w->isAncestorOf(had))) inComposer = true;
    if (w->objectName() == QLatin1String("composer")) wasOpen = true;
  }
  swap.retireAll(composer_);
  // Reset before either early return. setDraft(), submit() and the queued focus in
  // startComposing() test these pointers, and would otherwise reach widgets that have been
  // retired.
  field_ = nullptr;
  createPill_ = nullptr;
  if (!model_.signedIn()) return;
  // Reads note_ without checking it, so it may be called only when a note is set, as both uses
  // below do. Zero lines means wrap without a limit; a positive number caps the lines beside the
  // pills.
  auto noteText = [this](int maxLines) {
    const Note shown = Note::parse(*note_);
    auto* t = new Text(shown.text, Fonts::system(11), shown.isError() ? Color::aError : Color::aSecondary);
    t->setObjectName(QStringLiteral("note"));
    if (maxLines > 0) t->setMaxLines(maxLines);
    else t->setWrap(true);
    return t;
  };
  if (!composing_) {
    auto* rule = new Hairline;
    rule->setObjectName(QStringLiteral("hairline"));
    composer_->addWidget(padded(rule, {8, 0, 8, 0}));
    auto* lead = new QWidget;
    auto* ll = stack::h(lead, 6);
    ll->addWidget(new SymbolView(QStringLiteral("plus"), 11, Color::aGold), 0, Qt::AlignVCenter);
    ll->addWidget(new Text(QStringLiteral("New alert"), Fonts::row(), Color::aText), 0, Qt::AlignVCenter);
    ll->addStretch(1);
    auto* row = new HoverRow([this] { startComposing(); }, Qt::AlignVCenter, lead,
                             new Text(QStringLiteral("Plain English"), Fonts::meta(), Color::aMeta));
    row->setObjectName(QStringLiteral("newAlert"));
    row->setAccessibleName(QStringLiteral("New alert"));
    composer_->addWidget(row);
    if (note_) composer_->addWidget(padded(noteText(0), {8, 0, 8, 0}));
    swap.place(row, inComposer ? row : nullptr);
    relayout();
    return;
  }
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("composer"));
  auto* l = stack::v(box, 6);
  l->addWidget(padded(new SectionHeader(QStringLiteral("New alert")), {8, 0, 8, 0}));
  auto* edit = new QLineEdit;
  edit->setPlaceholderText(kComposerPlaceholder);
  edit->setAccessibleName(QStringLiteral("New alert"));
  // Keeps draft_ in step with each edit, so a rebuild that replaces the field can put the text
  // back.
  connect(edit, &QLineEdit::textChanged, this, [this](const QString& t) { draft_ = t; });
  connect(edit, &QLineEdit::returnPressed, this, &PanelView::submit);
  field_ = edit;
  l->addWidget(padded(new FieldBox(edit), {8, 0, 8, 0}));
  auto* buttons = new QWidget;
  auto* bl = stack::h(buttons, 8, {8, 0, 8, 0});
  if (note_) bl->addWidget(noteText(2), 1, Qt::AlignTop);
  // Exactly one item stretches: the note when there is one, otherwise this spacer. Either way the
  // two pills end up at the trailing side.
  bl->addStretch(note_ ? 0 : 1);
  // The state is reset before the rebuild, which reads it. working_ is left alone: a creation
  // already under way still finishes and reports its note.
  auto* cancel = new Pill(QStringLiteral("Cancel"), false, [this] {
    composing_ = false;
    draft_.clear();
    note_.reset();
    fieldFocused_ = false;
    rebuildComposer();
  });
  cancel->setObjectName(QStringLiteral("cancel"));
  // The title follows working_, so a rebuild during a creation, such as one set off by a model
  // signal, still shows "Creating".
  auto* create = new Pill(working_ ? QStringLiteral("Creating") : QStringLiteral("Create"), true, [this] { submit(); });
  create->setObjectName(QStringLiteral("create"));
  createPill_ = create;
  bl->addWidget(cancel, 0, Qt::AlignVCenter);
  bl->addWidget(create, 0, Qt::AlignVCenter);
  l->addWidget(buttons);
  composer_->addWidget(box);
  // fieldFocused_ stays set from startComposing() until a cancel or a successful creation, so
  // rebuilds in between aim at the field again unless a pill of the open composer had the focus.
  // inComposer implies that had is not null, which the loop below relies on.
  QWidget* target = fieldFocused_ || inComposer ? edit : nullptr;
  // A failed creation rebuilds the open composer: the focus stays on the pill it was on.
  if (inComposer && wasOpen)
    for (QWidget* w : {static_cast<QWidget*>(cancel), static_cast<QWidget*>(create)})
      if (had->objectName() == w->objectName()) target = w;
  swap.place(box, target);
  // Asked for from outside the panel's focus (a reader's press on a row): shown, then focused.
  if (fieldFocused_ && !swap.hadFocus()) ContentSwap::focusNow(edit);
  // The draft goes in only now: the caret a text puts in the field is told to a screen reader,
  // and one told before the field takes the focus is taken for that focus, which then goes unsaid.
  // Even an empty text places the first caret.
  if (!draft_.isEmpty()) edit->setText(draft_);
  relayout();
}

// Besides returning the strip, this sets refresh_, updated_ and gear_, so refreshStrip() and the
// two shortcuts depend on it having run.
QWidget* PanelView::commandStrip() {
  struct Strip : QWidget {
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.fillRect(rect(), QColor(Color::aBand));
      p.fillRect(QRect(0, 0, width(), 1), QColor(Color::aHairline));
    }
  };
  auto* strip = new Strip;
  strip->setObjectName(QStringLiteral("commandStrip"));
  // The verbs' washes reach 4 points past their text: their row starts 4 points before the
  // footer's text, and 8 points between them make 16 between their texts.
  auto* l = stack::v(strip, 3, {10, 8, 14, 9});
  auto* verbs = new QWidget;
  auto* vl = stack::h(verbs, 8);
  auto* open = new StripVerb(QStringLiteral("Open"), QStringLiteral("Open the Tidewick window"),
                             [this] { navigate([this] { showSection(TidewickSection::today); }); });
  open->setObjectName(QStringLiteral("open"));
  // The refresh captures the model and not the view, so it touches nothing of the panel and can go
  // on after the panel has closed.
  QPointer<AppModel> model(&model_);
  refresh_ = new StripVerb(QStringLiteral("Refresh"), QStringLiteral("Refresh packages and alerts  Ctrl+R"),
                           [model] { refreshThenPoll(model); });
  refresh_->setObjectName(QStringLiteral("refresh"));
  auto* quit = new StripVerb(QStringLiteral("Quit"), QStringLiteral("Quit Tidewick  Ctrl+Q"),
                             [] { platform::QuitPath::quit(); });
  quit->setObjectName(QStringLiteral("quit"));
  gear_ = new SettingsGear([this] { navigate([this] { showSection(TidewickSection::settings); }); });
  for (QWidget* w : std::initializer_list<QWidget*>{open, refresh_, quit}) vl->addWidget(w, 0, Qt::AlignVCenter);
  vl->addStretch(1);
  vl->addWidget(gear_, 0, Qt::AlignVCenter);
  l->addWidget(verbs);

  auto* footer = new QWidget;
  // The strip's left margin of 10 plus 4 here puts the footer text at 14, level with the verbs'
  // text and equal to the right margin.
  auto* fl = stack::h(footer, 4, {4, 0, 0, 0});
  fl->addWidget(new Text(QStringLiteral("Tidewick ") + AppInfo::version(), Fonts::system(10), Color::aMeta));
  updated_ = new Text(QString(), Fonts::system(10), Color::aMeta);
  updated_->setObjectName(QStringLiteral("updated"));
  fl->addWidget(updated_);
  fl->addSpacing(6);
  fl->addStretch(1);
  fl->addWidget(new Text(QStringLiteral("Quorvane Studios"), Fonts::system(10), Color::aMeta));
  l->addWidget(footer);
  return strip;
}

void PanelView::refreshStrip() {
  refresh_->setTitle(model_.refreshing() ? QStringLiteral("Refreshing") : QStringLiteral("Refresh"));
  const auto last = model_.lastRefresh();
  // An error hides the time although the model still has one. A running refresh does not: the
  // previous time stays beside "Refreshing". The test of last also guards the dereference below.
  const bool show = last && !model_.errorText();
  updated_->setText(show ? QStringLiteral("\u00B7 updated ") + Dates::clock(*last) : QString());
  updated_->setVisible(show);
}

void PanelView::relayout() {
  if (relayoutQueued_) return;
  // Many changes in one turn lead to a single fittingSizeChanged. The flag is cleared before the
  // signal goes out, so a listener that causes another change gets a new pass.
  relayoutQueued_ = true;
  // Once per turn of the event loop, after the deleted rows are gone.
  QTimer::singleShot(0, this, [this] {
    relayoutQueued_ = false;
    if (layout()) layout()->activate();
    emit fittingSizeChanged();
  });
}

// Wrapped texts make the height depend on the width, so it is asked for at kWidth. The larger
// figure wins: 410 for the width against a hint of 398 gives 410.
QSize PanelView::fittingSize() const {
  const int h = hasHeightForWidth() ? heightForWidth(kWidth) : sizeHint().height();
  return {kWidth, std::max(h, sizeHint().height())};
}

// PanelView: actions ----------------------------------------------------------------------------

void PanelView::navigate(const std::function<void()>& then) {
  // The close may schedule this view for deletion; the copies keep both steps alive.
  const auto close = close_;
  // An empty close function is skipped and the next step still runs. Closing must not delete this
  // view on the spot, since the steps passed in go on to use it.
  if (close) close();
  then();
}

// Does not close the panel itself, so callers wrap it in navigate().
void PanelView::showSection(TidewickSection section) {
  if (openWindow_) openWindow_(section);
}

void PanelView::open(const AlertEvent& event) {
  // Without an alert ID, or when no page can be made from it, the press falls through to the
  // alerts section at the end.
  if (event.alertID)
    if (const auto page = Links::alertPage(*event.alertID)) {
      // A page no browser took, at once or once asked, leaves the panel open, saying so beside
      // the row pressed: the panel closes once the browser has the page (or as the browser
      // comes forward and takes the activation from it).
      QPointer<PanelView> self(this);
      // This path does not go through navigate(): the panel closes from the callback, which may
      // come after the view is gone, hence the check. The return below keeps the alerts section
      // from opening as well.
      Links::open(page->toString(), nullptr, [self] {
        if (!self) return;
        const auto close = self->close_;
        if (close) close();
      });
      return;
    }
  navigate([this] { showSection(TidewickSection::alerts); });
}

void PanelView::startComposing(bool clearNote) {
  // The fields are set before the rebuild, which reads all three. draft_ is untouched, so a text
  // set while the composer was closed appears in the new field.
  composing_ = true;
  if (clearNote) note_.reset();
  fieldFocused_ = true;
  rebuildComposer();
  // The field takes the cursor once it is on screen.
  QPointer<PanelView> self(this);
  QTimer::singleShot(0, this, [self] {
    // field_ is read when the timer fires, so the focus goes to whichever field exists by then, or
    // nowhere if the composer has closed.
    if (self && self->field_) ContentSwap::focusNow(self->field_);
  });
}

void PanelView::setDraft(const QString& text) {
  draft_ = text;
  // With no field yet, the text waits in draft_ for the next rebuild. The comparison avoids
  // resetting the caret for an equal text; a differing one comes back through textChanged and
  // stores the same value again.
  if (field_ && field_->text() != text) field_->setText(text);
}

void PanelView::submit() {
  // The Return key and the Create pill both lead here, so this is what stops a second creation
  // while one is running.
  if (working_) return;
  // The stripped copy serves just to detect a blank draft. Spaces and tabs alone do nothing, while
  // " a " is passed on with its spaces intact.
  QString bare = draft_;
  while (!bare.isEmpty() && (bare.front() == u' ' || bare.front() == u'\t')) bare.remove(0, 1);
  while (!bare.isEmpty() && (bare.back() == u' ' || bare.back() == u'\t')) bare.chop(1);
  if (bare.isEmpty()) return;
  // Set before create() is called: if that ran to its end without suspending, it would clear the
  // flag first, and setting it afterwards would block every later submit.
  working_ = true;
  // The pill is renamed in place; a rebuild here would replace the field and move the caret.
  if (createPill_) createPill_->setTitle(QStringLiteral("Creating"));
  create(draft_);
}

// The draft is taken by value because the user can go on typing while the creation is suspended,
// which changes draft_.
QCoro::Task<> PanelView::create(QString draft) {
  QPointer<PanelView> self(this);
  AppModel* model = &model_;
  // The model's work runs on even when the panel closes; only the view's update is skipped.
  const std::optional<QString> note = co_await model->createAlert(draft);
  if (!self) co_return;
  working_ = false;
  note_ = note;
  // A note that is not an error closes the composer and drops the draft. An error note, or none at
  // all, keeps it open with the draft for another try; with none, the earlier note disappears as
  // well.
  if (note && !Note::parse(*note).isError()) {
    draft_.clear();
    composing_ = false;
    fieldFocused_ = false;
  }
  rebuildComposer();
  if (note) platform::Announcement::post(this, Note::parse(*note).text);
}

void PanelView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The test of composing_ keeps a later show from overwriting a draft in an open composer.
  // fieldFocused_ is not set, so the preview does not claim the focus for its field.
  if (previewComposer_ && !composing_) {
    composing_ = true;
    draft_ = kComposerPlaceholder;
    rebuildComposer();
    // Shown from its start, as text typed and not yet edited would be.
    if (field_) field_->setCursorPosition(0);
  }
}

void PanelView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The background is not filled automatically, so this has to cover the whole widget, and the
  // frame is drawn over it.
  p.fillRect(rect(), QColor(Color::aGround));
  // Where no compositor draws a shadow, the frame keeps the panel apart from a window of the
  // same ground behind it. The sides lie under the content, which keeps the column's full width.
  const QColor hairline = Color::aHairline;
  const int w = width(), h = height();
  // The sides leave out the first and last rows, so no corner is painted twice, which would show
  // with a translucent colour. At a height of 400 the lines take rows 0 and 399 and the sides rows
  // 1 to 398. The one-point margins in build() keep the content off the top and bottom lines.
  p.fillRect(0, 0, w, 1, hairline);
  p.fillRect(0, h - 1, w, 1, hairline);
  p.fillRect(0, 1, 1, h - 2, hairline);
  p.fillRect(w - 1, 1, 1, h - 2, hairline);
}

/*
 * Builds the alerts page: a field for a new request, filter chips, and a table with one row for
 * each alert the model lists. The model owns the alerts and the filter; when it signals a change,
 * the rows are thrown away and built anew, and the lookups of row parts are refilled. A verb from
 * a pill or the context menu leaves a mark in a shared busy set, runs as a coroutine on the model,
 * and clears its mark afterwards if the view still exists. The time columns follow the width of
 * the header's name column, in header and rows alike.
 */
#include "ui/AlertsView.h"

#include <QContextMenuEvent>
#include <QScrollArea>

#include "core/AppModel.h"
#include "core/Format.h"
#include "platform/Announcement.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Fonts.h"
#include "ui/Links.h"
#include "ui/Symbols.h"

namespace {
// Widths shared by the header and the rows, so that the columns line up; placeTimes() also counts
// with the last two.
constexpr int kLatest = 110, kLastCheck = 90, kNext = 80;

// A row whose context menu is built on demand; its items act while the context lives.
class MenuRow : public HoverRow {
 public:
  MenuRow(QWidget* leading, QWidget* trailing, std::function<std::vector<MenuItem>()> items, QObject* context)
      : HoverRow({}, Qt::AlignVCenter, leading, trailing), items_(std::move(items)), context_(context) {}

 protected:
  void contextMenuEvent(QContextMenuEvent* e) override {
    // The items are asked for at each opening. Once the context is gone no menu opens, since the
    // items' actions would reach into it.
    if (context_) popupMenu(this, e->globalPos(), items_(), context_, e->reason() == QContextMenuEvent::Keyboard);
  }

 private:
  std::function<std::vector<MenuItem>()> items_;
  QPointer<QObject> context_;
};

// Returns the label it was given, so it can wrap a new one inside an addWidget call.
Text* fixed(Text* t, int width) {
  t->setFixedWidth(width);
  t->setElide(Qt::ElideRight);
  return t;
}
}  // namespace

// Marks in `busy` are the alert's id followed by the verb's word: for id "7", "7check" turns the
// first title into "Checking". A status other than active or paused leaves the check alone.
std::vector<AlertsView::Verb> AlertsView::verbs(const Alert& a, const QSet<QString>& busy) {
  std::vector<Verb> v;
  v.push_back({QStringLiteral("check"), busy.contains(a.id + QStringLiteral("check")) ? QStringLiteral("Checking")
                                                                                      : QStringLiteral("Check now")});
  if (a.status == QLatin1String("active")) v.push_back({QStringLiteral("pause"), QStringLiteral("Pause")});
  if (a.status == QLatin1String("paused")) v.push_back({QStringLiteral("resume"), QStringLiteral("Resume")});
  return v;
}

std::vector<AlertsView::Verb> AlertsView::menu(const Alert& a, const QString& host) {
  // Fixed labels: "Check now" stays so while a check runs.
  std::vector<Verb> v = {{QStringLiteral("open"), QStringLiteral("Open on ") + host}};
  for (const auto& verb : verbs(a, {})) v.push_back(verb);
  return v;
}

QStringList AlertsView::menuTitles(const Alert& a, const QString& host) {
  QStringList t;
  for (const auto& v : menu(a, host)) t << v.title;
  return t;
}

// 0 gives "0 alerts", 1 gives "1 alert".
QString AlertsView::countText(qsizetype n) {
  return QString::number(n) + QStringLiteral(" alert") + (n == 1 ? QString() : QStringLiteral("s"));
}

QString AlertsView::lastCheckText(const Alert& a, const QDateTime& now) {
  return a.lastChecked ? Dates::relative(*a.lastChecked, now) : QStringLiteral("Not yet");
}

// The status is looked at first: a paused alert that still carries a next date reads "Stopped",
// not that date.
QString AlertsView::nextText(const Alert& a, const QDateTime& now) {
  if (a.status != QLatin1String("active")) return QStringLiteral("Stopped");
  return a.nextCheck ? Dates::relative(*a.nextCheck, now) : QStringLiteral("Soon");
}

int AlertsView::actionsWidth() { return fingerMode() ? 200 : 168; }

QString AlertsView::timesLine(const Alert& a, const QDateTime& now) {
  return QStringLiteral("Last check ") + lastCheckText(a, now) + QStringLiteral(" \u00B7 Next ") + nextText(a, now);
}

QString AlertsView::spokenFacts(const Alert& a, const QDateTime& now) {
  return QStringLiteral("Latest ") + a.reading() + QStringLiteral(". Last check ") + lastCheckText(a, now) +
         QStringLiteral(". Next ") + nextText(a, now) + QStringLiteral(".");
}

AlertsView::AlertsView(AppModel& model, TouchDensity& touch, QWidget* parent)
    : QWidget(parent), model_(model), touch_(touch) {
  followAppearance();
  auto* l = stack::v(this, 14, stack::pad(24));
  l->addWidget(
      new PageHeader(QStringLiteral("Alerts"),
                     QStringLiteral("Prices, restocks, page changes, launches and anything you can describe")));

  // Create bar.
  auto* bar = new QWidget;
  auto* bl = stack::v(bar, 6);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  field_ = new QLineEdit;
  field_->setPlaceholderText(QStringLiteral("New alert in plain English: tell me when the M5 Max refurb is back"));
  field_->setAccessibleName(QStringLiteral("New alert"));
  createPill_ = new Pill(QStringLiteral("Create"), true, [this] { create(); });
  row->addWidget(new FieldBox(field_), 1, Qt::AlignVCenter);
  row->addWidget(createPill_, 0, Qt::AlignVCenter);
  bl->addLayout(row);
  noteLabel_ =
      new RequestNote(createPill_, QStringLiteral("Create"), QStringLiteral("Creating"), [f = field_] { f->clear(); });
  bl->addWidget(noteLabel_);
  connect(field_, &QLineEdit::returnPressed, this, [this] { create(); });
  l->addWidget(bar);

  // Filter bar.
  AppModel* m = &model_;
  // The chips read and write the filter through the model, so the view keeps no copy that could
  // disagree with it.
  chips_ = new ChipBar(
      {{"live", "Active and paused"}, {"active", "Active"}, {"paused", "Paused"}, {"archived", "Archived"}},
      [m] { return m->alertFilter(); }, [m](const QString& v) { m->setAlertFilter(v); });
  count_ = new Text(QString(), Fonts::meta(), Color::aMeta);
  l->addWidget(filterRow(chips_, count_));

  error_ = new ErrorLine(model_.errorText());
  l->addWidget(error_);
  l->addWidget(columnsHeader());

  auto* scroll = new QScrollArea;
  auto* body = stack::scroll(scroll);
  table_ = stack::v(body, 2);
  table_->setAlignment(Qt::AlignTop);
  empty_ = new Text(QStringLiteral("Describe what to watch above, or paste a product link."), Fonts::system(12),
                    Color::aSecondary);
  empty_->setContentsMargins(8, 8, 8, 8);
  // Where the focus rests once the last alert has left the table.
  empty_->setFocusPolicy(Qt::ClickFocus);
  // Stays in the layout for good, ahead of the rows; a rebuild only shows or hides it.
  table_->addWidget(empty_);
  l->addWidget(scroll, 1);

  connect(&model_, &AppModel::alertsChanged, this, &AlertsView::rebuildRows);
  connect(&model_, &AppModel::errorTextChanged, this, [this] { error_->setError(model_.errorText()); });
  // The rows are not touched here: they change when alertsChanged arrives.
  connect(&model_, &AppModel::alertFilterChanged, this, [this] {
    chips_->sync();
    runRefresh();
  });
  connect(&touch_, &TouchDensity::fingerChanged, this, &AlertsView::applyFinger);
  // Comes last, as it needs the count, the empty text and the table; the signal reports only later
  // changes.
  rebuildRows();
}

void AlertsView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Spontaneous show events come from the window system, such as a restored window; only a show
  // made by the application itself resets the count.
  if (!e->spontaneous()) model_.setUnseenCount(0);
}

QWidget* AlertsView::columnsHeader() {
  auto* w = new QWidget;
  auto* l = stack::h(w, 12, {10, 0, 10, 0});
  QFont f = Fonts::system(10, QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  auto head = [&](const QString& t) { return new Text(t, f, Color::aGold); };
  headerName_ = head(QStringLiteral("ALERT"));
  // The name column's width tells when the times move under the names.
  headerName_->installEventFilter(this);
  l->addWidget(headerName_, 1);
  l->addWidget(fixed(head(QStringLiteral("LATEST")), kLatest));
  for (auto [title, width] :
       {std::pair{QStringLiteral("LAST CHECK"), kLastCheck}, std::pair{QStringLiteral("NEXT"), kNext}}) {
    auto* column = fixed(head(title), width);
    // The header's time columns share one list with those of the rows, so placeTimes() switches
    // them together.
    timeColumns_ << column;
    l->addWidget(column);
  }
  headerActions_ = new QWidget;
  // An empty spacer as wide as the pills' column, which keeps the headings above their columns.
  headerActions_->setFixedSize(actionsWidth(), 1);
  l->addWidget(headerActions_);
  return w;
}

bool AlertsView::eventFilter(QObject* watched, QEvent* event) {
  // Only watches: the resize still reaches the heading.
  if (watched == headerName_ && event->type() == QEvent::Resize) placeTimes();
  return QWidget::eventFilter(watched, event);
}

void AlertsView::placeTimes() {
  // Measured as the column would be with the times beside it, so the choice never flips back
  // once the times have moved and given their room to the names.
  constexpr int kSpacing = 12;
  // Hiding the two columns gives the names 90 + 80 + 2 * 12 = 194 pixels, which are taken off
  // again here. A name column of 150 goes under and grows to 344; 344 - 194 is still 150, so it
  // stays so until the width reaches 354. kSpacing must match the gap of 12 in the header and the
  // rows.
  const int besideTimes = headerName_->width() - (timesUnder_ ? kLastCheck + kNext + 2 * kSpacing : 0);
  const bool under = besideTimes < kMinNameWidth;
  if (under == timesUnder_) return;
  // Set before the columns change, because showing or hiding them resizes the name heading and
  // leads back here; the comparison above then ends it.
  timesUnder_ = under;
  for (const auto& w : timeColumns_)
    if (w) w->setVisible(!under);
  for (const auto& w : timeLines_)
    if (w) w->setVisible(under);
}

// The spacer and every row's column must change together, or the headings drift from the rows.
void AlertsView::applyFinger() {
  headerActions_->setFixedWidth(actionsWidth());
  for (auto* c : actionColumns_) c->setFixedWidth(actionsWidth());
}

QList<Pill*> AlertsView::rowPills(const QString& id) const {
  QList<Pill*> out;
  // The pills are direct children of the actions column. An id without a row gives an empty list.
  if (auto* c = actionColumns_.value(id)) out = c->findChildren<Pill*>(QString(), Qt::FindDirectChildrenOnly);
  return out;
}

QWidget* AlertsView::row(const Alert& a) {
  // One moment serves the columns, the second line and the spoken text, so they agree. The texts
  // stay as they are until the next rebuild.
  const QDateTime now = QDateTime::currentDateTime();
  const QString host = model_.host();

  // Column 1: the name block opens the alert's page.
  auto* name = new QWidget;
  auto* nl = stack::v(name, 2);
  auto* first = new QHBoxLayout;
  first->setSpacing(5);
  auto* title = new Text(a.title, Fonts::row(), Color::aText);
  title->setElide(Qt::ElideRight);
  first->addWidget(title, 0);
  first->addWidget(new SymbolView(QStringLiteral("arrow.up.right"), 9, Color::aGold), 0, Qt::AlignVCenter);
  first->addStretch(1);
  nl->addLayout(first);
  // Type, status and error share one line that gives way from its end when the column narrows.
  std::vector<RunLine::Run> runs = {{a.typeName(), Color::aSecondary}};
  if (a.status != QLatin1String("active"))
    runs.push_back({QStringLiteral("\u00B7 ") + capitalizedWords(a.status), Color::aGold});
  if (a.lastError) runs.push_back({QStringLiteral("\u00B7 ") + *a.lastError, Color::aError});
  nl->addWidget(new RunLine(std::move(runs), Fonts::system(11), 6));
  auto* times = new Text(timesLine(a, now), Fonts::meta(), Color::aSecondary);
  times->setObjectName(QStringLiteral("times"));
  times->setElide(Qt::ElideRight);
  // placeTimes() acts only when the choice flips, so a row built in between has to take on the
  // current layout itself.
  if (!timesUnder_) times->hide();
  timeLines_ << times;
  nl->addWidget(times);
  auto* open = new QuietButton([this, a] { openAlert(a); }, name);
  open->setObjectName(QStringLiteral("open"));
  // The finger target grows around the two lines; they stay together, centred in it.
  open->layout()->setAlignment(name, Qt::AlignVCenter);
  open->setToolTip(QStringLiteral("Open this alert on ") + host);
  // The row's other columns are text for the eye alone; a reader hears them after the verb.
  open->setAccessibleDescription(open->toolTip() + QStringLiteral(". ") + spokenFacts(a, now));
  open->setMinimumHeight(fingerMode() ? TouchDensity::kTarget : 0);
  // With the button as context the connection ends when the button is deleted; rows are replaced
  // often, and the lambda holds a plain pointer.
  connect(&touch_, &TouchDensity::fingerChanged, open,
          [open](bool f) { open->setMinimumHeight(f ? TouchDensity::kTarget : 0); });

  auto* leading = new QWidget;
  auto* ll = stack::h(leading, 12, {0, 5, 0, 5});
  ll->addWidget(open, 1, Qt::AlignVCenter);
  ll->addWidget(fixed(new Text(a.reading(), Fonts::system(12), Color::aText), kLatest), 0, Qt::AlignVCenter);
  for (auto [text, width] : {std::pair{lastCheckText(a, now), kLastCheck}, std::pair{nextText(a, now), kNext}}) {
    auto* column = fixed(new Text(text, Fonts::meta(), Color::aSecondary), width);
    if (timesUnder_) column->hide();
    timeColumns_ << column;
    ll->addWidget(column, 0, Qt::AlignVCenter);
  }

  // Column 5: the verbs as pills.
  auto* actions = new QWidget;
  actions->setFixedWidth(actionsWidth());
  auto* al = stack::h(actions, 6);
  al->addStretch(1);
  // Passing busy_ lets a row rebuilt during a check still say "Checking".
  for (const auto& v : verbs(a, busy_)) {
    auto* pill = new Pill(
        v.title, false, [this, a, w = v.word] { act(a, w); }, actions);
    // Every row has its own "Check now": a screen reader hears which alert it checks.
    pill->setSubject(a.title);
    // Only the check pill changes its title while busy, so only it is kept for refreshBusy().
    if (v.word == QLatin1String("check")) checkPills_[a.id] = pill;
    al->addWidget(pill, 0, Qt::AlignVCenter);
  }
  actionColumns_[a.id] = actions;

  // The items carry the alert itself, not the row: a refresh may replace the row while the
  // menu is open.
  auto items = [this, a, host] {
    std::vector<MenuItem> out;
    for (const auto& v : menu(a, host))
      out.push_back({v.title, [this, a, w = v.word] {
                       if (w == QLatin1String("open")) openAlert(a);
                       else act(a, w);
                     }});
    return out;
  };
  auto* r = new MenuRow(leading, actions, items, this);
  // rowOf() finds the row by this name.
  r->setObjectName(a.id);
  return r;
}

void AlertsView::rebuildRows() {
  FocusKeeper keep(this);
  const auto alerts = model_.alerts();
  count_->setText(countText(alerts.size()));
  empty_->setVisible(alerts.isEmpty());
  for (auto* r : rows_) {
    // deleteLater() keeps a row alive until control is back in the event loop, so a handler still
    // running in one of its pills does not lose it. Until then it is out of the layout and hidden.
    table_->removeWidget(r);
    r->hide();
    r->deleteLater();
  }
  // These hold plain pointers into the retired rows and must be emptied before anything looks a
  // row up.
  rows_.clear();
  checkPills_.clear();
  actionColumns_.clear();
  const auto gone = [](const QPointer<QWidget>& w) { return w.isNull(); };
  // Rows retired just above are not deleted yet, so their entries survive this pass and go at the
  // next rebuild; placeTimes() checks for null in the meantime.
  timeColumns_.removeIf(gone);
  timeLines_.removeIf(gone);
  for (const auto& a : alerts) {
    auto* r = row(a);
    rows_ << r;
    table_->addWidget(r);
  }
}

// Changes titles in place, without a rebuild. The wording must match verbs(), which titles the
// same pills when a row is built.
void AlertsView::refreshBusy() {
  for (auto it = checkPills_.begin(); it != checkPills_.end(); ++it)
    it.value()->setTitle(busy_.contains(it.key() + QStringLiteral("check")) ? QStringLiteral("Checking")
                                                                            : QStringLiteral("Check now"));
}

void AlertsView::create() {
  // Both the pill and the Return key lead here; a second request waits until the first is done.
  if (noteLabel_->working()) return;
  // Trim spaces and tabs, not line breaks; the text goes out as typed.
  const QString typed = field_->text();
  bool blank = true;
  for (QChar c : typed)
    if (!(c == QLatin1Char('\t') || c.category() == QChar::Separator_Space)) blank = false;
  if (blank) return;
  // Captures the model rather than the view, so the request itself does not lean on this widget.
  noteLabel_->send(typed, [m = &model_](QString text) { return m->createAlert(std::move(text)); });
}

void AlertsView::act(const Alert& a, const QString& action) {
  // Marked before the request starts, so the pill changes at once. runAction() takes the same mark
  // away.
  busy_.insert(a.id + action);
  refreshBusy();
  runAction(a, action);
}

// The alert and the action are taken by value: the coroutine outlives the call, and references
// could dangle after the first wait.
QCoro::Task<> AlertsView::runAction(Alert alert, QString action) {
  QPointer<AlertsView> self(this);
  AppModel* model = &model_;
  // Place and focus are noted before the wait, as a rebuild during it may replace or drop the row.
  // An alert without a row counts as place 0.
  const qsizetype index = std::max<qsizetype>(0, rows_.indexOf(rowOf(alert.id)));
  const bool hadFocus = holdsFocus(rowOf(alert.id));
  const bool done = co_await model->alertAction(alert, action);
  // The view may have been destroyed during the wait; no member may be touched before this check.
  if (!self) co_return;
  // Cleared on failure too, or the pill would stay at "Checking". A failed action then moves no
  // focus and announces nothing.
  busy_.remove(alert.id + action);
  refreshBusy();
  if (!done) co_return;
  // Paused under the Active filter, the alert leaves the table: its row's focus goes to the row
  // now in that place, never to another alert's pill that Tab order put at the same spot.
  if (hadFocus && !rowOf(alert.id)) {
    if (rows_.isEmpty()) ContentSwap::focusNow(empty_);
    else ContentSwap::focusNow(firstTabStop(rows_[std::min(index, rows_.size() - 1)]));
  }
  if (action == QLatin1String("pause")) platform::Announcement::post(this, QStringLiteral("Paused: ") + alert.title);
  if (action == QLatin1String("resume")) platform::Announcement::post(this, QStringLiteral("Resumed: ") + alert.title);
}

QWidget* AlertsView::rowOf(const QString& id) const {
  for (QWidget* r : rows_)
    if (r->objectName() == id) return r;
  // runAction() reads null as the alert having left the table.
  return nullptr;
}

QCoro::Task<> AlertsView::runRefresh() {
  AppModel* model = &model_;
  // Nothing of the view is used after the wait, so no guard is needed here.
  co_await model->refreshAlerts();
}

void AlertsView::openAlert(const Alert& a) {
  // Without a page address nothing happens.
  if (auto url = Links::alertPage(a.id)) Links::open(url->toString());
}

// Compiled here so that the model-facing views leave the shared controls free of the model.
#include "moc_AlertsView.cpp"

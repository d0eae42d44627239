/*
 * Shows the model's packages as a list with one package's detail beside it. The model's signals
 * lead to a rebuild, which throws away the rows and the detail and makes new ones from the current
 * packages. The choice is kept as an id, so it outlives the widgets: a click sets it through
 * select, an arrow key through step, and both end in a rebuild. Status changes from a row's menu
 * or the detail's pills run through changeStatus, which waits for the model, then places the focus
 * and announces the result. Much of the order here keeps the focus off widgets about to go.
 */
#include "ui/PackagesView.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QScrollArea>
#include <QTimer>

#include "core/AppModel.h"
#include "platform/Announcement.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Fonts.h"

namespace {}

// PackageListRow -------------------------------------------------------------------------------

DynamicColor PackageListRow::dot(const Package& p) {
  const QString& s = p.status;
  if (s == QLatin1String("exception")) return Color::aError;
  if (s == QLatin1String("delayed") || s == QLatin1String("out_for_delivery")) return Color::aGoldFill;
  if (s == QLatin1String("delivered") || s == QLatin1String("received") || s == QLatin1String("archived") ||
      s == QLatin1String("returned"))
    return Color::aMeta.withOpacity(0.6);
  // A status not named above lands here, so an unfamiliar one still gets a dot.
  return Color::aSecondary;
}

QString PackageListRow::subtitle(const Package& p, const QDateTime& now) {
  QStringList parts;
  if (auto carrier = carrierText(p)) parts << *carrier;
  parts << stateText(p, now);
  // Null and empty strings compare equal in Qt, so this drops either kind. A carrier with an empty
  // state then reads as the carrier alone, with no separator trailing it.
  parts.removeAll(QString());
  return parts.join(Fonts::kSeparator);
}

PackageListRow::PackageListRow(const Package& package, bool selected, std::function<void()> action,
                               std::vector<PackageAction> menu, QWidget* parent)
    : QuietButton(std::move(action), nullptr, parent),
      package_(package),
      selected_(selected),
      shown_(selected),
      menu_(std::move(menu)) {
  // The detail shows these to the eye only once the package is chosen; a reader hears them with the row.
  const QString tracking = package.trackingNumber ? QStringLiteral(". Tracking ") + *package.trackingNumber : QString();
  setAccessibleDescription(QStringLiteral("Status ") + package.statusName() + tracking + QStringLiteral("."));
  auto* l = stack::h(this, 10);
  auto* dotView = new QWidget;
  dotView->setFixedSize(7, 7);
  struct DotPainter : QObject {
    DynamicColor color;
    explicit DotPainter(DynamicColor c, QObject* parent) : QObject(parent), color(c) {}
    // Takes over the paint event of a plain QWidget, which spares a subclass. The colour is
    // resolved at paint time, so a repaint picks up the current appearance.
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() != QEvent::Paint) return false;
      auto* w = static_cast<QWidget*>(o);
      QPainter p(w);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(color.current());
      p.drawEllipse(QRectF(w->rect()));
      return true;
    }
  };
  // The filter is a child of the dot it paints, so it goes when the dot does.
  dotView->installEventFilter(new DotPainter(dot(package), dotView));
  auto* texts = new QWidget;
  auto* tl = stack::v(texts, 2);
  auto* title = new Text(package.title, Fonts::row(), Color::aText);
  title->setElide(Qt::ElideRight);
  auto* sub = new Text(subtitle(package), Fonts::system(11), Color::aSecondary);
  sub->setElide(Qt::ElideRight);
  tl->addWidget(title);
  tl->addWidget(sub);
  l->addWidget(dotView, 0, Qt::AlignVCenter);
  l->addWidget(texts, 1, Qt::AlignVCenter);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  applyFinger();
  // With the row as context the connection ends with it. That matters because rows are replaced at
  // each rebuild while the shared object stays.
  connect(&TouchDensity::shared(), &TouchDensity::fingerChanged, this, [this] { applyFinger(); });
}

void PackageListRow::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  // A rebuild calls this before the row is placed in the list, when it is not yet visible, so
  // building the list announces nothing.
  if (isVisible()) AccessibleControl::toggledChanged(this);
}

void PackageListRow::applyFinger() {
  const int v = fingerMode() ? 12 : 7;
  layout()->setContentsMargins(10, v, 10, v);
  updateGeometry();
}

QColor PackageListRow::background() const {
  // The tint follows the user's choice, not shown_: the first row, shown because nothing is
  // chosen, stays untinted.
  if (selected_) return paint::withOpacity(Color::aGoldFill, 0.2);
  return hovered() ? QColor(Color::aWash) : QColor(Qt::transparent);
}

void PackageListRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint::fill(p, rect(), 8, background());
}

void PackageListRow::contextMenuEvent(QContextMenuEvent* e) {
  popupMenu(this, e->globalPos(), menu_, nullptr, e->reason() == QContextMenuEvent::Keyboard);
}

void PackageListRow::keyPressEvent(QKeyEvent* e) {
  const int k = e->key();
  const bool back = k == Qt::Key_Up || k == Qt::Key_Left;
  const bool ahead = k == Qt::Key_Down || k == Qt::Key_Right;
  // A reader announces the rows as radio buttons, so its user reaches for the arrows.
  if ((back || ahead) && step_ && !(e->modifiers() & ~Qt::KeypadModifier)) {
    e->accept();
    auto step = step_;  // the step rebuilds the list, and this row goes with the old ones
    step(back ? -1 : 1);
    return;
  }
  // Arrows held with Shift, Ctrl or Alt come here too, as do arrows on a row that was given no
  // step.
  if (!contextMenuKey(this, e)) QuietButton::keyPressEvent(e);
}

// PackagesView ---------------------------------------------------------------------------------

QString PackagesView::countText(qsizetype n) {
  return QString::number(n) + QStringLiteral(" package") + (n == 1 ? QString() : QStringLiteral("s"));
}

QString PackagesView::emptyText(const QString& filter) {
  return filter == QLatin1String("active")
             ? QStringLiteral("Paste a tracking number or an order email above to add your first package.")
             : QStringLiteral("No packages here yet.");
}

PackagesView::PackagesView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  followAppearance();
  auto* l = stack::v(this, 14, stack::pad(24));
  l->addWidget(new PageHeader(QStringLiteral("Packages"), QStringLiteral("Every purchase and shipment in one place")));
  banner_ = new SampleBanner(model_.host());
  l->addWidget(banner_, 0, Qt::AlignLeft);

  // Add bar.
  auto* addBar = new QWidget;
  auto* al = stack::v(addBar, 6);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  field_ = new GrowingField(QStringLiteral("Paste a tracking number, or an order or shipping email"));
  field_->setAccessibleName(QStringLiteral("Tracking number or email"));
  addPill_ = new Pill(QStringLiteral("Add"), true, [this] { add(); });
  row->addWidget(new FieldBox(field_), 1, Qt::AlignVCenter);
  row->addWidget(addPill_, 0, Qt::AlignVCenter);
  al->addLayout(row);
  noteLabel_ = new RequestNote(addPill_, QStringLiteral("Add"), QStringLiteral("Adding"), [f = field_] { f->clear(); });
  al->addWidget(noteLabel_);
  connect(field_, &GrowingField::submitted, this, [this] { add(); });
  l->addWidget(addBar);

  // Filter row.
  AppModel* m = &model_;
  chips_ = new ChipBar(
      {{"active", "On the way"}, {"delivered", "Delivered"}, {"all", "All"}}, [m] { return m->packageFilter(); },
      [m](const QString& v) { m->setPackageFilter(v); });
  count_ = new Text(QString(), Fonts::meta(), Color::aMeta);
  l->addWidget(filterRow(chips_, count_));

  error_ = new ErrorLine(model_.errorText());
  l->addWidget(error_);

  // Master and detail.
  auto* area = new QHBoxLayout;
  area->setSpacing(16);
  scroll_ = new QScrollArea;
  scroll_->setMinimumWidth(260);
  scroll_->setMaximumWidth(340);
  auto* listBody = stack::scroll(scroll_);
  list_ = stack::v(listBody, 2);
  list_->setAlignment(Qt::AlignTop);
  empty_ = new Text(QString(), Fonts::system(12), Color::aSecondary);
  empty_->setObjectName(QStringLiteral("emptyList"));
  empty_->setWrap(true);
  // The list itself when it has no row: the focus can rest on what it says (after the last
  // package left it), and a reader reads it.
  empty_->setFocusPolicy(Qt::ClickFocus);
  empty_->setContentsMargins(8, 8, 8, 8);
  list_->addWidget(empty_);
  detailHost_ = new QWidget;
  // The host needs its layout now: rebuild, first run at the end of this constructor, adds the
  // detail through layout().
  stack::v(detailHost_, 0);
  area->addWidget(scroll_, 1);  // half the width, within 260...340; the detail takes the rest
  area->addWidget(detailHost_, 1);
  l->addLayout(area, 1);

  connect(&model_, &AppModel::packagesChanged, this, &PackagesView::rebuildList);
  connect(&model_, &AppModel::sampleChanged, this, [this] { banner_->setVisible(model_.sample()); });
  connect(&model_, &AppModel::errorTextChanged, this, [this] { error_->setError(model_.errorText()); });
  connect(&model_, &AppModel::packageFilterChanged, this, [this] {
    chips_->sync();
    rebuildList();  // the empty text follows the filter at once; the list follows the refresh
    runRefresh();
  });
  // The signals above tell of later changes, so the state the model already has is applied by hand
  // here and in the first rebuild.
  if (!model_.sample()) banner_->hide();
  rebuildList();
}

std::vector<PackageAction> PackagesView::packageMenu(const Package& p) {
  const QPointer<PackagesView> self(this);
  const QPointer<AppModel> m(&model_);
  // A menu left open after this page went still does what it says.
  return packageActions(model_, p, [self, m](const Package& package, const QString& status) {
    // Through the page the change also settles the focus and is announced.
    if (self) self->changeStatus(package, status);
    else if (m) (void)m->setPackageStatus(package, status);
  });
}

void PackagesView::focusList() {
  const std::vector<PackageListRow*> list = rows();
  QWidget* target = list.empty() ? firstTabStop(this) : list.front();
  if (target) target->setFocus(Qt::OtherFocusReason);
}

void PackagesView::focusListAt(qsizetype index) {
  const std::vector<PackageListRow*> list = rows();
  if (list.empty()) return ContentSwap::focusNow(empty_);
  // An index past the end takes the last row: 2 with two rows left gives row 1. The empty list
  // must be ruled out first, since clamp needs its upper bound not to be below the lower.
  ContentSwap::focusNow(list[size_t(std::clamp<qsizetype>(index, 0, qsizetype(list.size()) - 1))]);
}

QString PackagesView::statusDoneText(const QString& status, const QString& title) {
  const QString done =
      status == QLatin1String("received") ? QStringLiteral("Marked received") : QStringLiteral("Archived");
  return done + QStringLiteral(": ") + title;
}

// The parameters are taken by value because the coroutine outlives the call: the menu or detail
// that passed them may be gone by the time it resumes.
QCoro::Task<> PackagesView::changeStatus(Package package, QString status) {
  QPointer<PackagesView> self(this);
  AppModel* model = &model_;
  const auto before = model_.packages();
  // The place is noted before the wait, while the package is still listed. Archiving B from A, B,
  // C notes 1, and once A, C remain the focus goes to C. A package not found counts as place 0.
  qsizetype index = 0;
  for (qsizetype i = 0; i < before.size(); ++i)
    if (before[i].id == package.id) index = i;
  // Asked before the wait as well, since a rebuild in between can remove the control that had the
  // focus.
  const bool hadFocus = holdsFocus(this);
  const bool done = co_await model->setPackageStatus(package, status);
  // A failure shows in the error line; the focus stays where it is.
  if (!self || !done) co_return;
  if (hadFocus) focusListAt(index);
  platform::Announcement::post(this, statusDoneText(status, package.title));
}

void PackagesView::add() {
  // Both the pill and the field's submit arrive here, so a second one during a request is dropped.
  if (noteLabel_->working()) return;
  const QString typed = field_->text();
  // Trimming serves this test alone; the text is sent as typed.
  if (typed.trimmed().isEmpty()) return;
  noteLabel_->send(typed, [m = &model_](QString text) { return m->addPackage(std::move(text)); });
}

QCoro::Task<> PackagesView::runRefresh() {
  // A QCoro task starts at once and runs on when its result is dropped, as the filter handler
  // does. After the wait nothing here reaches back into the page.
  AppModel* model = &model_;
  co_await model->refreshPackages();
}

std::vector<PackageListRow*> PackagesView::rows() const {
  std::vector<PackageListRow*> out;
  // The layout also holds the empty text, which the cast filters out. The order is that of the
  // layout, so an index here is a row's place on the page.
  for (int i = 0; i < list_->count(); ++i)
    if (auto* r = qobject_cast<PackageListRow*>(list_->itemAt(i)->widget())) out.push_back(r);
  return out;
}

std::optional<Package> PackagesView::shownPackage() const {
  const auto packages = model_.packages();
  if (packages.isEmpty()) return std::nullopt;
  // A chosen id that is not listed falls back to the first package but is not cleared, so the
  // choice returns when a later list holds that package again.
  if (selected_)
    for (const auto& p : packages)
      if (p.id == *selected_) return p;
  return packages.first();
}

void PackagesView::select(const QString& id) {
  selected_ = id;
  rebuildList();
}

void PackagesView::step(const QString& id, int by) {
  const std::vector<PackageListRow*> list = rows();
  const auto at = std::find_if(list.begin(), list.end(), [&](PackageListRow* r) { return r->package().id == id; });
  const auto n = qsizetype(list.size());
  // Nothing to do when the package has no row or its row is the only one.
  if (at == list.end() || n < 2) return;
  // Adding n keeps the sum from going negative, as -1 % 3 is -1 in C++. With three rows, up from
  // row 0 gives (0 - 1 + 3) % 3 = 2, the last; down from row 2 gives (2 + 1 + 3) % 3 = 0. The id
  // is copied because the rebuild replaces the rows.
  const QString next = list[size_t(((at - list.begin()) + by % n + n) % n)]->package().id;
  selected_ = next;
  rebuild(next);
}

void PackagesView::rebuildList() {
  std::optional<QString> focusId;
  for (PackageListRow* r : rows())
    if (r->hasFocus()) focusId = r->package().id;
  rebuild(focusId);
}

void PackagesView::rebuild(const std::optional<QString>& focusId) {
  const auto packages = model_.packages();
  // A row takes the focus when its package is still listed and the focus is somewhere on this
  // page, so a refresh does not pull it from elsewhere.
  const bool rowFocused =
      std::any_of(packages.begin(), packages.end(), [&](const Package& p) { return focusId && p.id == *focusId; }) &&
      holdsFocus(this);
  // Declared at function level so that it spans the whole swap of rows and detail. It is left
  // empty when a new row takes the focus itself.
  std::optional<FocusKeeper> keep;
  if (!rowFocused) keep.emplace(this);
  count_->setText(countText(packages.size()));
  empty_->setText(emptyText(model_.packageFilter()));
  empty_->setVisible(packages.isEmpty());
  // Collected before the new rows join the layout, since rows() reads the layout and would return
  // both sets. Leaving the layout does not delete them: they stay alive, and one may still hold
  // the focus.
  const std::vector<PackageListRow*> old = rows();
  for (auto* r : old) list_->removeWidget(r);
  const std::optional<Package> shown = shownPackage();
  PackageListRow* focusRow = nullptr;
  for (const auto& p : packages) {
    // Here on means chosen by the user, while setShown below also marks the fallback first
    // package.
    const bool on = selected_ && *selected_ == p.id;
    // The callbacks hold the id by value, as the package they are made from belongs to this call's
    // local list.
    auto* row = new PackageListRow(
        p, on, [this, id = p.id] { select(id); }, packageMenu(p));
    row->setShown(shown && shown->id == p.id);
    row->setStep([this, id = p.id](int by) { step(id, by); });
    list_->addWidget(row);
    if (rowFocused && p.id == *focusId) focusRow = row;
  }
  if (focusRow) {
    ContentSwap::focusNow(focusRow);
    // As Tab does: a row the arrows reach below or above the fold scrolls into view once placed.
    QTimer::singleShot(0, focusRow, [scroll = QPointer<QScrollArea>(scroll_), row = QPointer<QWidget>(focusRow)] {
      if (scroll && row) scroll->ensureWidgetVisible(row, 0, 0);
    });
  }
  // Deletion is deferred because a click or arrow on one of these rows may have started this
  // rebuild, and its handler is still running. Hiding takes them off the page meanwhile.
  for (auto* r : old) {
    r->hide();
    r->deleteLater();
  }
  // The detail is deferred likewise. Clearing the pointer lets detail() return null when no
  // package is left to show.
  if (detail_) {
    detail_->hide();
    detail_->deleteLater();
    detail_ = nullptr;
  }
  if (shown) {
    const QPointer<PackagesView> self(this);
    detail_ = new PackageDetail(model_, *shown, [self](const Package& package, const QString& status) {
      if (self) self->changeStatus(package, status);
    });
    detailHost_->layout()->addWidget(detail_);
  }
}

// Compiled here so that the model-facing views leave the shared controls free of the model.
#include "moc_PackagesView.cpp"

/*
 * Shows the application's main content: a column of section rows beside the page of the chosen
 * section. MainView holds the chosen section; the sidebar reads it through one callback and
 * reports clicks through another, so a click runs setSection, which refreshes the sidebar and then
 * swaps the page. Counts and the e-mail line come from the model, whose change signals run
 * Sidebar::sync. Signing in or out can also replace the page, because pageFor decides from the
 * sign-in state and the section together. A section requested through the model takes the same
 * path as a click and is then cleared.
 */
#include "ui/MainView.h"

#include <QPointer>
#include <QSplitter>

#include "core/AppModel.h"
#include "system/TouchDensity.h"
#include "ui/AlertsView.h"
#include "ui/Containers.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"
#include "ui/PackagesView.h"
#include "ui/Shot.h"
#include "ui/Symbols.h"
#include "ui/TodayView.h"

namespace {
// The count capsule on a sidebar row.
class Badge : public QWidget {
 public:
  explicit Badge(QWidget* parent = nullptr) : QWidget(parent) {
    setFont(Fonts::system(11, QFont::DemiBold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  // The width depends on the digits, so the layout has to ask for the size again. The separate
  // repaint covers a new number of the same width, which would not resize the widget.
  void setCount(int n) {
    text_ = QString::number(n);
    setAccessibleName(newText(n));
    updateGeometry();
    update();
  }
  QString text() const { return text_; }
  static QString newText(int n) { return QString::number(n) + QStringLiteral(" new"); }
  QSize sizeHint() const override {
    // Never narrower than it is high, so the half-height rounding in paintEvent fits. With text 14
    // high and a digit 7 wide this gives 19 by 16.
    const QFontMetrics fm(font());
    return {std::max(fm.horizontalAdvance(text_) + 12, fm.height() + 2), fm.height() + 2};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint::fill(p, rect(), height() / 2.0, Color::aGoldFill);
    p.setPen(QColor(Color::aOnGold));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QString text_;
};
}  // namespace

// SidebarRow -----------------------------------------------------------------------------------

QString SidebarRow::accessibleDetail() const { return badge_ ? Badge::newText(*badge_) : QString(); }

QString SidebarRow::title(TidewickSection s) {
  QString raw = TidewickSections::rawValue(s);
  // An empty string has no first character to index, hence the check.
  if (!raw.isEmpty()) raw[0] = raw[0].toUpper();
  return raw;
}

QString SidebarRow::symbol(TidewickSection s) {
  switch (s) {
    case TidewickSection::today: return QStringLiteral("sun.max");
    case TidewickSection::packages: return QStringLiteral("shippingbox");
    case TidewickSection::alerts: return QStringLiteral("bell");
    case TidewickSection::settings: return QStringLiteral("gearshape");
  }
  return {};
}

// `selected_` starts as the opposite of the wanted value so that setSelected below does not return
// early. The symbol and title are built in their unselected look, and a row created as selected
// would keep it if the member already matched.
SidebarRow::SidebarRow(TidewickSection section, bool selected, std::optional<int> badge, std::function<void()> action,
                       QWidget* parent)
    : QuietButton(std::move(action), nullptr, parent), section_(section), selected_(!selected) {
  auto* l = stack::h(this, 9, {10, 0, 10, 0});
  icon_ = new SymbolView(symbol(section), 13, Color::aSecondary);
  auto* iconBox = new QWidget;
  // The symbol is centred in a box of fixed width, so the titles of all rows start at the same x
  // whatever the symbol's own width.
  iconBox->setFixedWidth(18);
  auto* il = stack::h(iconBox, 0);
  il->addWidget(icon_, 0, Qt::AlignCenter);
  title_ = new Text(title(section), Fonts::system(13), Color::aText);
  badgeView_ = new Badge;
  l->addWidget(iconBox, 0, Qt::AlignVCenter);
  l->addWidget(title_, 0, Qt::AlignVCenter);
  l->addStretch(1);
  l->addWidget(badgeView_, 0, Qt::AlignVCenter);
  setSelected(selected);
  setBadge(badge);
  applyFinger();
  // With the row as context the connection ends when the row is destroyed, so the shared object
  // cannot call into a dead row.
  connect(&TouchDensity::shared(), &TouchDensity::fingerChanged, this, [this] { applyFinger(); });
}

int SidebarRow::rowHeight() const { return fingerMode() ? TouchDensity::kTarget : 30; }

void SidebarRow::applyFinger() { setFixedHeight(rowHeight()); }

// Sidebar::sync calls this on every row at each model change, so an unchanged value must stop here
// or toggledChanged would run for rows whose selection did not move. The member is set before that
// call because accessibleToggled reads it.
void SidebarRow::setSelected(bool on) {
  if (on == selected_) return;
  selected_ = on;
  icon_->setColor(on ? Color::aGold : Color::aSecondary);
  title_->setFont(Fonts::system(13, on ? QFont::DemiBold : QFont::Normal));
  update();
  toggledChanged(this);
}

// Without a value the badge is only hidden and keeps its last number; accessibleDetail reads
// `badge_`, so the old number is not reported. The cast holds because the constructor puts a Badge
// there.
void SidebarRow::setBadge(std::optional<int> badge) {
  badge_ = badge;
  if (badge) static_cast<Badge*>(badgeView_)->setCount(*badge);
  badgeView_->setVisible(badge.has_value());
}

QColor SidebarRow::background() const {
  if (selected_) return paint::withOpacity(Color::aGoldFill, 0.2);
  return hovered() ? QColor(Color::aWash) : QColor(Qt::transparent);
}

void SidebarRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint::fill(p, rect(), 7, background());
}

// Sidebar --------------------------------------------------------------------------------------

Sidebar::Sidebar(AppModel& model, std::function<TidewickSection()> section,
                 const std::function<void(TidewickSection)>& choose, QWidget* parent)
    : QWidget(parent), model_(model), section_(std::move(section)) {
  followAppearance();
  auto* l = stack::v(this, 2, {8, 0, 8, 0});
  auto* brand = new QWidget;
  auto* bl = stack::h(brand, 8, {10, 6, 10, 14});
  bl->addWidget(new BrandMark(22), 0, Qt::AlignVCenter);
  bl->addWidget(new Text(QStringLiteral("Tidewick"), Fonts::serif(17, QFont::Medium), Color::aText), 0,
                Qt::AlignVCenter);
  bl->addStretch(1);
  l->addWidget(brand);
  // Rows are stored in allCases() order and row() looks them up by TidewickSections::index, so the
  // two orders must agree.
  for (TidewickSection s : TidewickSections::allCases()) {
    auto* row = new SidebarRow(s, false, std::nullopt, [choose, s] { choose(s); });
    row->setObjectName(TidewickSections::rawValue(s));
    rows_.push_back(row);
    l->addWidget(row);
  }
  l->addStretch(1);
  email_ = new Text(QString(), Fonts::system(11), Color::aMeta);
  email_->setElide(Qt::ElideMiddle);
  email_->setContentsMargins(10, 0, 10, 10);
  l->addWidget(email_);
  // The signals share one type, which lets a single loop connect them; sync re-reads everything,
  // so it need not know which one fired.
  for (auto sig :
       {&AppModel::reviewChanged, &AppModel::unseenCountChanged, &AppModel::signedInChanged, &AppModel::emailChanged})
    connect(&model_, sig, this, &Sidebar::sync);
  sync();
}

// Today's count adds the late packages: 2 due today and 1 late show 3. A missing review counts as
// zero, and zero gives no badge rather than a "0".
std::optional<int> Sidebar::badge(TidewickSection s, const std::optional<Review>& review, int unseenCount) {
  switch (s) {
    case TidewickSection::today: {
      const qsizetype n = review ? review->today.size() + review->late.size() : 0;
      return n >= 1 ? std::optional<int>(int(n)) : std::nullopt;
    }
    case TidewickSection::alerts: return unseenCount >= 1 ? std::optional<int>(unseenCount) : std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<int> Sidebar::badge(TidewickSection s) const { return badge(s, model_.review(), model_.unseenCount()); }

SidebarRow* Sidebar::row(TidewickSection s) const { return rows_[size_t(TidewickSections::index(s))]; }

// Safe to repeat at any time: it only reads the section and the model, and never calls `choose`,
// so refreshing the rows cannot start another section change.
void Sidebar::sync() {
  const TidewickSection current = section_();
  for (auto* r : rows_) {
    r->setSelected(r->section() == current);
    r->setBadge(badge(r->section()));
  }
  email_->setText(model_.email());
  email_->setVisible(model_.signedIn());
}

void Sidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(Color::aGround));
  p.fillRect(QRectF(width() - 1, 0, 1, height()), QColor(Color::aHairline));
}

// MainView -------------------------------------------------------------------------------------

MainView::Page MainView::pageFor(bool signedIn, TidewickSection section) {
  if (!signedIn && section != TidewickSection::settings) return Page::signIn;
  switch (section) {
    case TidewickSection::today: return Page::today;
    case TidewickSection::packages: return Page::packages;
    case TidewickSection::alerts: return Page::alerts;
    case TidewickSection::settings: return Page::settings;
  }
  return Page::today;
}

MainView::MainView(AppModel& model, TidewickSection section, const Pages* pages, QWidget* parent)
    : QWidget(parent), model_(model), pages_(pages), section_(section) {
  followAppearance();
  auto* l = stack::h(this, 0);
  auto* split = new QSplitter(Qt::Horizontal);
  split->setChildrenCollapsible(false);
  split->setHandleWidth(1);
  sidebar_ = new Sidebar(
      model_, [this] { return section_; }, [this](TidewickSection s) { setSection(s); });
  sidebar_->setMinimumWidth(180);
  sidebar_->setMaximumWidth(240);
  column_ = new QWidget;
  stack::v(column_, 0);
  split->addWidget(sidebar_);
  split->addWidget(column_);
  // Only the page column stretches, so extra window width goes to the page. The starting 196 lies
  // within the sidebar's limits of 180 and 240.
  split->setStretchFactor(1, 1);
  split->setSizes({196, 800});
  l->addWidget(split);
  connect(&model_, &AppModel::signedInChanged, this, [this] { showPage(); });
  connect(&model_, &AppModel::requestedSectionChanged, this, &MainView::takeRequest);
  // A request made before this view was connected is picked up by hand here. The first page
  // already exists by then, so a request for the same section leaves it in place.
  showPage();
  takeRequest();
}

// The request is copied, acted on, then cleared, so it is used once. Should clearing it signal
// again, the nested call finds no request and returns.
void MainView::takeRequest() {
  const auto request = model_.requestedSection();
  if (!request) return;
  setSection(*request);
  model_.setRequestedSection(std::nullopt);
}

// The order matters: sync reads `section_` back through the sidebar's callback, so the member must
// change first, and showPage may hand the focus to the row that sync has just selected.
void MainView::setSection(TidewickSection s) {
  if (s == section_ && built_) return;
  section_ = s;
  sidebar_->sync();
  showPage();
}

void MainView::showPage() {
  // Compared by page, not by section: signed out, going from today to alerts gives signIn both
  // times and keeps the view with whatever was typed in it. The section is still remembered, so
  // signing in then opens alerts. A page destroyed elsewhere leaves `page_` null and is built
  // again.
  const Page kind = pageFor(model_.signedIn(), section_);
  // A page that stays on show keeps its own state.
  if (built_ && kind == pageKind_ && page_) return;
  pageKind_ = kind;
  built_ = true;
  // The focus goes with the change: in the page it goes on into the page that comes, in the
  // sidebar it follows the selection (Ctrl+2 while on the Today row), so a reader hears where
  // the keyboard now is.
  ContentSwap swap(this);
  QWidget* target = holdsFocus(sidebar_) ? sidebar_->row(section_) : nullptr;
  QWidget* next = nullptr;
  switch (kind) {
    case Page::signIn: next = pages_ ? pages_->signInView(model_) : nullptr; break;
    case Page::today: next = new TodayView(model_); break;
    case Page::packages: next = new PackagesView(model_); break;
    case Page::alerts: next = new AlertsView(model_, TouchDensity::shared()); break;
    case Page::settings: next = pages_ ? pages_->settingsView(model_) : nullptr; break;
  }
  if (!next) next = new QWidget;  // no maker of the panel library's views was handed in
  next->setObjectName(kind == Page::signIn ? QStringLiteral("signIn") : TidewickSections::rawValue(section_));
  // The old page is handed over before `page_` is overwritten, and the new one is placed only once
  // it sits in the column's layout.
  swap.retire(page_);
  page_ = next;
  column_->layout()->addWidget(next);
  swap.place(next, target);
}

void MainView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(Color::aGround));
}

// The appearance is pinned before the view is built and, being declared first, is released after
// the view is destroyed. The constructor also takes a request waiting in the model, which then
// wins over `section` and is cleared.
QImage MainView::snapshot(AppModel& model, TidewickSection section, bool dark, QSize size, qreal scale,
                          const Pages* pages) {
  const shot::PinnedAppearance look(dark);
  MainView view(model, section, pages);
  shot::showOffscreen(view, size);
  return shot::draw(view, size, scale, Qt::transparent);
}

// Compiled here so that the model-facing views leave the shared controls free of the model.
#include "moc_MainView.cpp"

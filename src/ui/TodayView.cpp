/*
 * Builds the day's page, a header with a refresh button, a sample banner, an error line and a
 * two-column grid of cards, from what AppModel holds. Review and event changes run rebuild(),
 * which discards the cards and makes new ones; the button title, banner and error line are updated
 * in place by their own signals. Package rows and the alerts button send the user on by requesting
 * a section from the model, and fired alerts open a link. Each package row also watches its
 * title's width and moves the state text underneath when room runs short.
 */
#include "ui/TodayView.h"

#include <QGridLayout>
#include <QPointer>

#include "core/AppModel.h"
#include "core/Format.h"
#include "ui/Containers.h"
#include "ui/Fonts.h"
#include "ui/Links.h"
#include "ui/PackageDetail.h"
#include "ui/PackagesView.h"

namespace {
// Limits on the rows a card shows; the count in a package card's header still gives the full
// number.
constexpr int kPackageRows = 5;
constexpr int kEventRows = 6;

// Stacks one or two widgets in a column; second may be null. The top margin of 3 is counted again
// in firedCard() when it lines up the time, so the two must change together.
QWidget* lines(QWidget* first, QWidget* second) {
  auto* w = new QWidget;
  auto* l = stack::v(w, 1, {0, 3, 0, 3});
  l->addWidget(first);
  if (second) l->addWidget(second);
  return w;
}
}  // namespace

// PackageLine ----------------------------------------------------------------------------------

QString PackageLine::secondLine(const Package& p) {
  // Joining a list puts the separator only between parts that exist: a lone carrier stands without
  // one, and with neither part the line is empty.
  QStringList parts;
  if (p.merchant) parts << *p.merchant;
  if (auto carrier = carrierText(p)) parts << *carrier;
  return parts.join(Fonts::kSeparator);
}

QString PackageLine::trailingText(const Package& p, const QDateTime& now) { return stateText(p, now); }

// The status is compared exactly, so any other value, including one in different case, gets the
// secondary colour.
DynamicColor PackageLine::trailingColor(const Package& p) {
  if (p.status == QLatin1String("exception")) return Color::aError;
  if (p.status == QLatin1String("delayed")) return Color::aGold;
  return Color::aSecondary;
}

// Static because it runs before the HoverRow base exists: the base constructor needs the finished
// column and state label as arguments.
PackageLine::Parts PackageLine::parts(const Package& package) {
  Parts p;
  p.title = new Text(package.title, Fonts::row(), Color::aText);
  p.title->setElide(Qt::ElideRight);
  auto* second = new Text(secondLine(package), Fonts::system(11), Color::aSecondary);
  second->setElide(Qt::ElideRight);
  // Present even when empty, so every line has the same height.
  second->setMinimumHeight(QFontMetrics(second->font()).height());
  p.lines = lines(p.title, second);
  // The state is made twice with the same text and colour, once for below the other lines and once
  // for the trailing edge. placeState() shows one and hides the other, so no widget has to move
  // between layouts. This one starts hidden, in step with stateUnder_ being false.
  p.stateUnder = new Text(trailingText(package), Fonts::meta(), trailingColor(package));
  p.stateUnder->setObjectName(QStringLiteral("stateUnder"));
  p.stateUnder->setElide(Qt::ElideRight);
  p.stateUnder->hide();
  p.lines->layout()->addWidget(p.stateUnder);
  p.state = new Text(trailingText(package), Fonts::meta(), trailingColor(package));
  p.state->setObjectName(QStringLiteral("state"));
  return p;
}

// Builds the widgets once and delegates, so that the base class and parts_ get the same pointers.
PackageLine::PackageLine(const Package& package, std::function<void()> action, QWidget* parent)
    : PackageLine(parts(package), package, std::move(action), parent) {}

PackageLine::PackageLine(Parts parts, const Package& package, std::function<void()> action, QWidget* parent)
    : HoverRow(std::move(action), Qt::AlignVCenter, parts.lines, parts.state, parent),
      package_(package),
      parts_(parts) {
  // The title's width is what decides where the state goes, and it can change without the row's
  // own size changing, so the title is watched rather than the row.
  parts_.title->installEventFilter(this);
}

// Only looks at the resize and passes it on, so the title still handles it.
bool PackageLine::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parts_.title && event->type() == QEvent::Resize) placeState();
  return HoverRow::eventFilter(watched, event);
}

void PackageLine::placeState() {
  // Measured as the title would be with the state beside it, so the choice never flips back
  // once the state has moved and given its room to the title.
  constexpr int kSpacing = 8;
  // Example with a state 60 wide: a title of 150 is below 160, so the state moves under. If the
  // title then grows to 218, the sum is 218 - 68 = 150 and the state stays there. It returns
  // beside the title once the title reaches 228.
  const int beside = parts_.title->width() - (stateUnder_ ? parts_.state->sizeHint().width() + kSpacing : 0);
  const bool under = beside < kMinTitleWidth;
  // Changing the visibility below can resize the title and bring control back here; this return
  // ends that loop. The flag is set before the labels change so that such a call measures with the
  // new placement.
  if (under == stateUnder_) return;
  stateUnder_ = under;
  parts_.state->setVisible(!under);
  parts_.stateUnder->setVisible(under);
}

// TodayView ------------------------------------------------------------------------------------

QString TodayView::headline(const std::optional<Review>& review) {
  // Serves both when there is no review and when all four counts are zero.
  QString fallback = QStringLiteral("Your daily package review and the alerts that fired");
  if (!review) return fallback;
  const std::pair<QString, qsizetype> counts[] = {{QStringLiteral("arriving today"), review->today.size()},
                                                  {QStringLiteral("late"), review->late.size()},
                                                  {QStringLiteral("arrived"), review->arrived.size()},
                                                  {QStringLiteral("on the way"), review->onTheWay.size()}};
  // Zero counts are left out: 2 today, 0 late, 1 arrived and 0 on the way give "2 arriving today"
  // and "1 arrived". Closing returns, other purchases and quiet packages are not counted here.
  QStringList parts;
  for (const auto& [label, n] : counts)
    if (n >= 1) parts << QString::number(n) + QLatin1Char(' ') + label;
  return parts.isEmpty() ? fallback : parts.join(Fonts::kSeparator);
}

// Repeats the order and conditions by which rebuild() adds cards, without making widgets. A card
// added, moved or made conditional there needs the same change here.
QStringList TodayView::cardTitles(const std::optional<Review>& review) {
  QStringList t = {"Arriving today", "Late", "Arrived", "On the way"};
  if (review && !review->returnsClosing.isEmpty()) t << "Return windows closing";
  if (review && !review->bought.isEmpty()) t << "Also bought";
  if (review && !review->quiet.isEmpty()) t << "No news in a while";
  t << "Fired alerts";
  return t;
}

QString TodayView::returnText(const Package& p) {
  if (!p.returnBy) return {};
  // Ten characters are the length of a yyyy-MM-dd day, so a time after it is ignored. A day that
  // does not parse gives an empty text, the same as no day at all.
  const auto day = Dates::parseIsoDay(p.returnBy->left(10));
  return day ? QStringLiteral("by ") + Dates::weekdayDay(*day) : QString();
}

TodayView::TodayView(AppModel& model, QWidget* parent) : QScrollArea(parent), model_(model) {
  followAppearance();
  auto* body = stack::scroll(this);
  auto* l = stack::v(body, 18, stack::pad(24));
  l->setAlignment(Qt::AlignTop);
  // Made before the header because the header takes it as an argument.
  refresh_ = new Pill(QStringLiteral("Refresh"), false, [this] { runRefresh(); });
  header_ = new PageHeader(Dates::longDate(QDateTime::currentDateTime()), headline(model_.review()), refresh_);
  l->addWidget(header_);
  banner_ = new SampleBanner(model_.host());
  l->addWidget(banner_, 0, Qt::AlignLeft);
  error_ = new ErrorLine(model_.errorText());
  l->addWidget(error_);
  grid_ = new QGridLayout;
  grid_->setHorizontalSpacing(14);
  grid_->setVerticalSpacing(14);
  grid_->setColumnStretch(0, 1);
  grid_->setColumnStretch(1, 1);
  grid_->setColumnMinimumWidth(0, 10);
  grid_->setColumnMinimumWidth(1, 10);
  l->addLayout(grid_);
  l->addStretch(1);

  // Used for the first title and again on each change, so a page opened during a refresh starts
  // with the right word.
  auto refreshTitle = [this] {
    refresh_->setTitle(model_.refreshing() ? QStringLiteral("Refreshing") : QStringLiteral("Refresh"));
  };
  refreshTitle();
  if (!model_.sample()) banner_->hide();
  connect(&model_, &AppModel::refreshingChanged, this, refreshTitle);
  connect(&model_, &AppModel::sampleChanged, this, [this] { banner_->setVisible(model_.sample()); });
  connect(&model_, &AppModel::errorTextChanged, this, [this] { error_->setError(model_.errorText()); });
  connect(&model_, &AppModel::reviewChanged, this, &TodayView::rebuild);
  connect(&model_, &AppModel::eventsChanged, this, &TodayView::rebuild);
  // Comes last because it writes to header_ and fills grid_, which must both exist.
  rebuild();
}

QCoro::Task<> TodayView::runRefresh() {
  // The model pointer is copied into a local, and nothing after the await reads this view. The
  // button's title follows refreshingChanged, not the end of this task.
  AppModel* model = &model_;
  co_await model->refreshAll();
}

void TodayView::rebuild() {
  // The date is read afresh like everything else, so a window left open overnight moves on.
  header_->setTitle(Dates::longDate(QDateTime::currentDateTime()));
  header_->setSubtitle(headline(model_.review()));
  // Taking a card out of the grid neither hides nor deletes it. Deletion waits for the event loop,
  // since a rebuild may be set off from a handler of a row inside one of these cards; hiding keeps
  // the old card from showing until then.
  for (auto* c : cards_) {
    grid_->removeWidget(c);
    c->hide();
    c->deleteLater();
  }
  cards_.clear();
  const auto review = model_.review();
  // Stands in when there is no review, so the first four cards still appear with their empty
  // texts. It is a named local because r may refer to it until the end of the function.
  const Review empty;
  const Review& r = review ? *review : empty;
  cards_.push_back(packageCard("Arriving today", r.today, "Nothing due today"));
  cards_.push_back(packageCard("Late", r.late, "Nothing running late"));
  cards_.push_back(packageCard("Arrived", r.arrived, "No deliveries since yesterday"));
  cards_.push_back(packageCard("On the way", r.onTheWay, "Add a tracking number in Packages"));
  // From here to the fired alerts, a card exists only if it has rows, which is why the two package
  // cards pass no empty text.
  if (review && !r.returnsClosing.isEmpty()) cards_.push_back(returnsCard(r.returnsClosing));
  if (review && !r.bought.isEmpty()) cards_.push_back(packageCard("Also bought", r.bought, QString()));
  if (review && !r.quiet.isEmpty()) cards_.push_back(packageCard("No news in a while", r.quiet, QString()));
  cards_.push_back(firedCard());
  // Fills the grid row by row: card 5, counting from 0, lands in row 2, column 1. Top alignment
  // lets a short card keep its own height beside a tall one.
  for (size_t i = 0; i < cards_.size(); ++i) grid_->addWidget(cards_[i], int(i / 2), int(i % 2), Qt::AlignTop);
}

Card* TodayView::packageCard(const QString& title, const QList<Package>& packages, const QString& empty) {
  auto* card = new Card;
  card->setObjectName(title);
  // Shows the size of the whole list: eight packages read 8 above five rows.
  card->add(new SectionHeader(title, new Text(QString::number(packages.size()), Fonts::meta(), Color::aMeta)));
  if (packages.isEmpty()) {
    auto* t = new Text(empty, Fonts::system(12), Color::aSecondary);
    t->setWrap(true);
    card->add(t);
    return card;
  }
  AppModel* m = &model_;
  for (int i = 0; i < packages.size() && i < kPackageRows; ++i) {
    // Created without an action because the action needs a pointer to the line itself.
    auto* line = new PackageLine(packages[i], {});
    // The row opens the page, not the package: Packages chooses none. The focus goes on to its
    // list, where the package is one row away.
    line->setAction([m, line = QPointer<PackageLine>(line)] {
      // The section is requested before the focus is moved. That request may lead to the row being
      // deleted, so the guarded pointer is checked before the row is used to find the window. If
      // the window holds no packages page, only the section request takes effect.
      m->setRequestedSection(TidewickSection::packages);
      if (!line) return;
      if (auto* page = line->window()->findChild<PackagesView*>()) page->focusList();
    });
    line->setAccessibleDescription(QStringLiteral("Opens Packages"));
    card->add(line);
  }
  return card;
}

// Has no text for an empty list; rebuild() calls it only when there is something to show.
Card* TodayView::returnsCard(const QList<Package>& packages) {
  auto* card = new Card;
  card->setObjectName(QStringLiteral("Return windows closing"));
  card->add(new SectionHeader(QStringLiteral("Return windows closing")));
  for (int i = 0; i < packages.size() && i < kPackageRows; ++i) {
    auto* title = new Text(packages[i].title, Fonts::row(), Color::aText);
    title->setElide(Qt::ElideRight);
    // The empty action leaves these rows with nothing to run on a click.
    card->add(
        new HoverRow({}, Qt::AlignVCenter, title, new Text(returnText(packages[i]), Fonts::meta(), Color::aSecondary)));
  }
  return card;
}

Card* TodayView::firedCard() {
  auto* card = new Card;
  card->setObjectName(QStringLiteral("Fired alerts"));
  AppModel* m = &model_;
  auto showAlerts = [m] { m->setRequestedSection(TidewickSection::alerts); };
  auto* all = new QuietButton(showAlerts,
                              new Text(QStringLiteral("All alerts"), Fonts::system(11, QFont::Medium), Color::aGold));
  all->setObjectName(QStringLiteral("allAlerts"));
  fingerRing(all, showAlerts);
  card->add(new SectionHeader(QStringLiteral("Fired alerts"), all));
  const auto events = model_.events();
  if (events.isEmpty()) {
    auto* t = new Text(QStringLiteral("When an alert fires, it lands here and as a notification on this computer."),
                       Fonts::system(12), Color::aSecondary);
    t->setWrap(true);
    card->add(t);
    return card;
  }
  // Read once, so that all rows measure their age from the same moment.
  const QDateTime now = QDateTime::currentDateTime();
  for (int i = 0; i < events.size() && i < kEventRows; ++i) {
    const AlertEvent& e = events[i];
    auto* summary = new Text(e.summary, Fonts::row(), Color::aText);
    summary->setElide(Qt::ElideRight);
    // Stays null for an event without a title, and lines() then leaves out the second line.
    Text* title = nullptr;
    if (e.title) {
      title = new Text(*e.title, Fonts::system(11), Color::aSecondary);
      title->setElide(Qt::ElideRight);
    }
    // Clicking opens the alert's page when there is one to open; otherwise it does nothing.
    std::function<void()> open = [id = e.alertID] {
      // The id is captured by value because the event belongs to a local list that is gone by the
      // time of a click.
      if (!id) return;
      if (auto url = Links::alertPage(*id)) Links::open(url->toString());
    };
    // The time sits on the summary's baseline.
    auto* when = new Text(Dates::relative(e.ts, now), Fonts::meta(), Color::aMeta);
    // The 3 is the top margin set in lines(); the rest is the difference in ascent. With ascents
    // of 13 and 10 the time starts 3 + 13 - 10 = 6 down.
    when->setContentsMargins(0, 3 + QFontMetrics(Fonts::row()).ascent() - QFontMetrics(Fonts::meta()).ascent(), 0, 0);
    card->add(new HoverRow(open, Qt::AlignTop, lines(summary, title), when));
  }
  return card;
}

// Compiled here so that the model-facing views leave the shared controls free of the model.
#include "moc_TodayView.cpp"

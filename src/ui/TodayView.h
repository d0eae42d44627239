#pragma once
#include <qcoro/qcorotask.h>
#include <QScrollArea>
#include <optional>

#include "core/Records.h"
#include "ui/Controls.h"

class AppModel;
class Card;
class ErrorLine;
class PageHeader;
class SampleBanner;
class QGridLayout;

// One package on a line: title, merchant and carrier, and its state at the trailing edge.
class PackageLine : public HoverRow {
  Q_OBJECT
 public:
  PackageLine(const Package& package, std::function<void()> action, QWidget* parent = nullptr);
  // "merchant · carrier", parts that are present (may be empty).
  static QString secondLine(const Package& p);
  // The status name for delayed and exception, else the arrival line.
  static QString trailingText(const Package& p, const QDateTime& now = QDateTime::currentDateTime());
  static DynamicColor trailingColor(const Package& p);
  const Package& package() const { return package_; }
  // The narrowest the title may get beside the state; below it the state goes under the
  // merchant and carrier as a line of its own.
  static constexpr int kMinTitleWidth = 160;
  bool stateUnder() const { return stateUnder_; }
  Text* title() const { return parts_.title; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Parts {
    QWidget* lines;
    Text* title;
    Text* state;
    Text* stateUnder;
  };
  static Parts parts(const Package& package);
  PackageLine(Parts parts, const Package& package, std::function<void()> action, QWidget* parent);
  void placeState();
  Package package_;
  Parts parts_;
  bool stateUnder_ = false;
};

// The first page: the day's package review as cards and the alerts that fired.
class TodayView : public QScrollArea {
  Q_OBJECT
 public:
  explicit TodayView(AppModel& model, QWidget* parent = nullptr);
  // The header's subtitle: the review's counts, or the fallback sentence.
  static QString headline(const std::optional<Review>& review);
  // The titles of the cards the grid holds, in order, for a review and a number of events.
  static QStringList cardTitles(const std::optional<Review>& review);
  static QString returnText(const Package& p);

  PageHeader* header() const { return header_; }
  Pill* refreshPill() const { return refresh_; }
  std::vector<Card*> cards() const { return cards_; }

 private:
  QCoro::Task<> runRefresh();
  void rebuild();
  Card* packageCard(const QString& title, const QList<Package>& packages, const QString& empty);
  Card* returnsCard(const QList<Package>& packages);
  Card* firedCard();

  AppModel& model_;
  PageHeader* header_;
  Pill* refresh_;
  SampleBanner* banner_;
  ErrorLine* error_;
  QGridLayout* grid_;
  std::vector<Card*> cards_;
};

#pragma once
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/Records.h"
#include "ui/Controls.h"
#include "ui/PackageDetail.h"

class AppModel;
class ErrorLine;
class PageHeader;
class SampleBanner;
class QScrollArea;
class QVBoxLayout;

// One package in the list: status dot, title, carrier and state; a context menu of actions.
class PackageListRow : public QuietButton {
  Q_OBJECT
 public:
  PackageListRow(const Package& package, bool selected, std::function<void()> action, std::vector<PackageAction> menu,
                 QWidget* parent = nullptr);
  // The status colour of a package.
  static DynamicColor dot(const Package& p);
  // Carrier, then the status name (delayed, exception) or the arrival line.
  static QString subtitle(const Package& p, const QDateTime& now = QDateTime::currentDateTime());
  const Package& package() const { return package_; }
  bool selected() const { return selected_; }
  const std::vector<PackageAction>& menu() const { return menu_; }
  QColor background() const;
  // The package the detail beside the list shows: chosen, or the first while none is. A reader
  // hears it as the selected one, so the detail's actions have a package heard before them.
  void setShown(bool shown);
  bool shown() const { return shown_; }
  std::optional<bool> accessibleToggled() const override { return shown_; }
  // What an arrow key does on the row: -1 for Up and Left, 1 for Down and Right.
  void setStep(std::function<void(int)> step) { step_ = std::move(step); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void applyFinger();
  Package package_;
  bool selected_;
  bool shown_;
  std::vector<PackageAction> menu_;
  std::function<void(int)> step_;
};

// The Packages page: add bar, filter chips with the count, the list and the chosen package.
class PackagesView : public QWidget {
  Q_OBJECT
 public:
  explicit PackagesView(AppModel& model, QWidget* parent = nullptr);

  // Starts an add request from the typed text (ignored while one runs or when blank).
  void add();
  // Puts the focus on the list: its first package, else the page's first control.
  void focusList();
  // Puts the focus on the row at `index` (the last one when fewer are left), or on the list's
  // empty text when none is.
  void focusListAt(qsizetype index);
  // What a status change says once the service took it: "Marked received: " and the title.
  static QString statusDoneText(const QString& status, const QString& title);
  std::vector<PackageAction> packageMenu(const Package& p);
  // "N package(s)".
  static QString countText(qsizetype n);
  static QString emptyText(const QString& filter);

  // What the page shows now (for checks and shots).
  bool adding() const { return noteLabel_->working(); }
  std::optional<QString> note() const { return noteLabel_->note(); }
  std::optional<QString> selected() const { return selected_; }
  GrowingField* field() const { return field_; }
  Pill* addPill() const { return addPill_; }
  RequestNote* noteLabel() const { return noteLabel_; }
  Text* countLabel() const { return count_; }
  ChipBar* chips() const { return chips_; }
  std::vector<PackageListRow*> rows() const;
  Text* emptyLabel() const { return empty_; }
  PackageDetail* detail() const { return detail_; }
  // The package the detail shows: the selected one, else the first of the list.
  std::optional<Package> shownPackage() const;

 private:
  QCoro::Task<> runRefresh();
  // Marks a package received or archives it. The package leaves its place in the list or
  // changes there, so a focus on its controls goes to the row now in that place, never to
  // another package's control of the same name; the result is told.
  QCoro::Task<> changeStatus(Package package, QString status);
  void rebuildList();
  // Rebuilds the list; a focus on a row goes to the new row of `focusId` when that package is
  // still listed, before the old rows go, so a reader hears no control in between.
  void rebuild(const std::optional<QString>& focusId);
  void select(const QString& id);
  // Chooses the package `by` rows from `id`'s, round from the last to the first, and takes the
  // focus there, as an arrow does in a group of radio buttons.
  void step(const QString& id, int by);

  AppModel& model_;
  std::optional<QString> selected_;

  SampleBanner* banner_;
  GrowingField* field_;
  Pill* addPill_;
  RequestNote* noteLabel_;
  ChipBar* chips_;
  Text* count_;
  ErrorLine* error_;
  QScrollArea* scroll_;
  QVBoxLayout* list_;
  Text* empty_;
  QWidget* detailHost_;
  PackageDetail* detail_ = nullptr;
};

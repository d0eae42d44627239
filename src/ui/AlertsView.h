#pragma once
#include <qcoro/qcorotask.h>
#include <QLineEdit>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <optional>

#include "core/Records.h"
#include "ui/Controls.h"

class AppModel;
class ErrorLine;
class TouchDensity;
class QVBoxLayout;

// The Alerts page: create bar, filter chips, and the table of alerts with their verbs.
class AlertsView : public QWidget {
  Q_OBJECT
 public:
  AlertsView(AppModel& model, TouchDensity& touch, QWidget* parent = nullptr);

  struct Verb {
    QString word;   // "check", "pause", "resume"
    QString title;  // pill title
  };
  // The pills an alert offers, in order, given what is in flight.
  static std::vector<Verb> verbs(const Alert& a, const QSet<QString>& busy);
  // The context menu's items, in order: "open", then the verbs under fixed titles.
  static std::vector<Verb> menu(const Alert& a, const QString& host);
  static QStringList menuTitles(const Alert& a, const QString& host);
  static QString countText(qsizetype n);
  // The third and fourth columns: time since the last check, time until the next.
  static QString lastCheckText(const Alert& a, const QDateTime& now);
  static QString nextText(const Alert& a, const QDateTime& now);
  static int actionsWidth();
  // The narrowest the name column may get beside the time columns; below it the times go
  // under the name as a second line.
  static constexpr int kMinNameWidth = 160;
  // The times as that second line.
  static QString timesLine(const Alert& a, const QDateTime& now);
  // The latest value and the last and next check, as a screen reader hears them with the row.
  static QString spokenFacts(const Alert& a, const QDateTime& now);
  // Whether the times show under the names.
  bool timesUnderNames() const { return timesUnder_; }

  void create();
  void act(const Alert& a, const QString& action);
  void openAlert(const Alert& a);

  QString draft() const { return field_->text(); }
  bool working() const { return noteLabel_->working(); }
  std::optional<QString> note() const { return noteLabel_->note(); }
  const QSet<QString>& busy() const { return busy_; }
  QLineEdit* field() const { return field_; }
  Pill* createPill() const { return createPill_; }
  RequestNote* noteLabel() const { return noteLabel_; }
  Text* countLabel() const { return count_; }
  ChipBar* chips() const { return chips_; }
  Text* emptyLabel() const { return empty_; }
  // The check pill of a row, by alert id.
  Pill* checkPill(const QString& id) const { return checkPills_.value(id); }
  QList<Pill*> rowPills(const QString& id) const;
  QWidget* actionsColumn(const QString& id) const { return actionColumns_.value(id); }

 protected:
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QCoro::Task<> runAction(Alert alert, QString action);
  // The table's row of an alert; null when it has none.
  QWidget* rowOf(const QString& id) const;
  QCoro::Task<> runRefresh();
  void rebuildRows();
  void refreshBusy();
  void applyFinger();
  void placeTimes();
  QWidget* row(const Alert& a);
  QWidget* columnsHeader();

  AppModel& model_;
  TouchDensity& touch_;
  QSet<QString> busy_;

  QLineEdit* field_;
  Pill* createPill_;
  RequestNote* noteLabel_;
  ChipBar* chips_;
  Text* count_;
  ErrorLine* error_;
  QWidget* headerActions_;
  QWidget* headerName_;
  // The time columns (header and rows) and the lines that stand in for them.
  QList<QPointer<QWidget>> timeColumns_;
  QList<QPointer<QWidget>> timeLines_;
  bool timesUnder_ = false;
  QVBoxLayout* table_;
  Text* empty_;
  QList<QWidget*> rows_;
  QMap<QString, Pill*> checkPills_;
  QMap<QString, QWidget*> actionColumns_;
};

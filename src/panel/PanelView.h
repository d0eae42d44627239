#pragma once
#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/Records.h"
#include "core/TidewickSection.h"
#include "ui/Controls.h"

class AppModel;
#include <QLineEdit>
class QVBoxLayout;
class SymbolView;
class TouchDensity;

// A text verb of the panel's command strip, with its own hover wash and, in finger mode, a
// target at least 44 points wide and high with the text at its leading edge.
class StripVerb : public QuietButton {
  Q_OBJECT
 public:
  StripVerb(const QString& title, const QString& help, std::function<void()> action, QWidget* parent = nullptr);
  QString title() const { return title_; }
  void setTitle(const QString& title);
  QString help() const { return toolTip(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The label's box (text and its padding), where the wash is drawn.
  QRectF labelBox() const;
  QRectF focusRingRect() const override { return labelBox(); }
  qreal focusRingRadius() const override { return 5; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QSize labelSize() const;
  QString title_;
};

// The panel that opens from the tray: a 300-point column telling the signed-in user what is
// happening today, a one-line new-alert composer and a command strip. It holds only view state
// (the composer); everything else is the model's, redrawn when it changes. Every row that leads
// elsewhere calls `close` first, then opens the main window at a page or an alert's web page.
class PanelView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 300;
  static constexpr int kPackageRows = 3;
  static constexpr int kEventRows = 4;
  static inline const QString kComposerPlaceholder = QStringLiteral("Tell me when the M5 Max refurb is back");

  PanelView(AppModel& model, TouchDensity& touch, std::function<void(TidewickSection)> openWindow = {},
            std::function<void()> close = {}, bool previewComposer = false, QWidget* parent = nullptr);

  // The hero's two texts, from the model's state at `now`.
  static QString heroLine(bool signedIn, const std::optional<Review>& review, const QList<AlertEvent>& events,
                          const QDateTime& now);
  static QString subline(bool signedIn, const std::optional<Review>& review, const QList<Alert>& alerts,
                         const QDateTime& now);
  QString heroLine() const;
  QString subline() const;
  // A package row's trailing text in a section ("Arriving today", "Late", "Arrived").
  static QString valueText(const QString& section, const Package& p, const QDateTime& now);
  static std::optional<QString> carrierLabel(const Package& p);

  // Opens the event's alert page on the web, then closes the panel, or the main window at Alerts.
  void open(const AlertEvent& event);
  // Starts creating an alert from the draft (Return and "Create").
  void submit();
  // Opens the composer with the cursor in its field; the empty-events row keeps the last note.
  void startComposing(bool clearNote = true);

  bool composing() const { return composing_; }
  QString draft() const { return draft_; }
  void setDraft(const QString& text);
  bool working() const { return working_; }
  std::optional<QString> note() const { return note_; }
  bool fieldFocused() const { return fieldFocused_; }
  QLineEdit* field() const { return field_; }
  // The size the panel wants at its fixed width.
  QSize fittingSize() const;

 signals:
  // The content changed its height; the window follows.
  void fittingSizeChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void build();
  void refreshHero();
  void rebuildBody();
  void rebuildPackages();
  void rebuildFired();
  void rebuildComposer();
  void refreshStrip();
  void relayout();
  // Tab follows the panel from top to bottom: its rebuilt blocks were made after the strip below.
  void retab();
  void retabSoon();
  QWidget* packageSection(const QString& title, const QList<Package>& packages);
  QWidget* commandStrip();
  // close(), then the step.
  void navigate(const std::function<void()>& then);
  void showSection(TidewickSection section);
  QCoro::Task<> create(QString draft);

  AppModel& model_;
  TouchDensity& touch_;
  std::function<void(TidewickSection)> openWindow_;
  std::function<void()> close_;
  bool previewComposer_;

  bool composing_ = false;
  QString draft_;
  bool working_ = false;
  std::optional<QString> note_;
  bool fieldFocused_ = false;

  Text* hero_ = nullptr;
  Text* sub_ = nullptr;
  QWidget* banner_ = nullptr;
  QWidget* signedOut_ = nullptr;
  QWidget* signedIn_ = nullptr;
  QVBoxLayout* packages_ = nullptr;
  QVBoxLayout* fired_ = nullptr;
  QVBoxLayout* composer_ = nullptr;
  Text* error_ = nullptr;
  QPointer<QLineEdit> field_;
  QPointer<Pill> createPill_;
  StripVerb* refresh_ = nullptr;
  QWidget* gear_ = nullptr;
  Text* updated_ = nullptr;
  bool relayoutQueued_ = false;
  bool retabQueued_ = false;
};

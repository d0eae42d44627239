#pragma once
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "feedback/Feedback.h"

class FeedbackView;
class QMenu;

// The one composer window: 460 x 580, title and close only, centred, gone when closed (an
// unsent message goes with it). Asking for it while it is open only brings it forward.
class FeedbackComposerWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 460, kHeight = 580;

  // The open composer, if any.
  static QPointer<FeedbackComposerWindow>& current();
  static bool isOpen();
  // Fronts the open composer (the intent and snapshot given are dropped), else opens one.
  static void present(FeedbackIntent intent, std::optional<QByteArray> screenshot);

  FeedbackView* view() const { return view_; }

 private:
  FeedbackComposerWindow(FeedbackIntent intent, std::optional<QByteArray> screenshot, const QString& contactPrefill);
  void front();
  void closeEvent(QCloseEvent* e) override;
  FeedbackView* view_;
  // The control that had the focus when the composer opened.
  QPointer<QWidget> returnFocus_;
};

// The "Send Feedback…" entry: snapshots the window the banner would ride on and presents the
// composer. Built where the application's menus are: the tray menu, the main window's Help menu.
class FeedbackMenu : public QObject {
  Q_OBJECT
 public:
  static FeedbackMenu& target();
  static QString title();
  // A separator and the entry, at the end of the menu.
  static void appendTo(QMenu* menu);

 public slots:
  void open();

 private:
  FeedbackMenu() = default;
};

#pragma once
#include <QCheckBox>
#include <QColor>
#include <QDialog>
#include <QIcon>
#include <QPushButton>
#include <QUrl>
#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

// The card's secondary text: white at 0.68 on dark, black at 0.66 on light.
namespace KXUpdateInk {
QColor secondary(bool dark);
bool dark();
}  // namespace KXUpdateInk

// Tells a finger's (or pen's) press from a mouse press, for the card's and the toast's touch
// gestures. Installed once, for the life of the process.
namespace KXUpdateFinger {
void watch();
bool lastPressWasFinger();
// Records a press as the watch would (tests, and events the watch cannot see).
void notePress(bool finger);
}  // namespace KXUpdateFinger

// "Update Now": white semibold text on a capsule of the accent, darkened until white reads.
class KXUpdatePrimaryButton : public QPushButton {
  Q_OBJECT
 public:
  KXUpdatePrimaryButton(const QString& text, std::function<QColor()> fill, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The fill darkened by 4% black steps (at most 40) until white on it has a contrast of 4.6.
  static QColor legible(const QColor& fill);
  static double contrastOfWhiteOn(const QColor& c);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::function<QColor()> fill_;
};

// "Later": primary-coloured text on a faint capsule.
class KXUpdateSecondaryButton : public QPushButton {
  Q_OBJECT
 public:
  explicit KXUpdateSecondaryButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The card's content: icon, title, notes, the notes link, the silent-updates box, Later and
// Update Now. Exactly 380 wide; as tall as its content.
class KXUpdateCardView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 380;
  KXUpdateCardView(const QString& appName, const QString& version, std::function<QColor()> accent, const QIcon& icon,
                   std::function<void()> onLater, std::function<void()> onUpdateNow,
                   const std::optional<QUrl>& fallbackNotesURL = std::nullopt, QWidget* parent = nullptr);

  QCheckBox* silentBox() const { return silent_; }
  QWidget* silentRow() const { return row_; }
  QPushButton* laterButton() const { return later_; }
  QPushButton* updateButton() const { return update_; }
  QPushButton* linkButton() const { return link_; }
  QLabel* notesLabel() const { return notes_; }
  std::optional<QUrl> link() const { return linkURL_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The card's parts, top to bottom.
  void addTitle(QVBoxLayout* column, const QString& appName, const QString& version, int inner);
  void addNotes(QVBoxLayout* under, const std::optional<QString>& notes, const std::optional<QUrl>& notesURL, int inner,
                const QColor& secondary);
  void addSilentRow(QVBoxLayout* under, int inner, const QColor& secondary);
  void addButtons(QVBoxLayout* under, bool critical, std::function<QColor()> accent, std::function<void()> onLater,
                  std::function<void()> onUpdateNow);

  QCheckBox* silent_;
  QLabel* silentLabel_ = nullptr;
  QWidget* row_;
  QPushButton* later_ = nullptr;
  QPushButton* update_;
  QPushButton* link_ = nullptr;
  QLabel* notes_;
  std::optional<QUrl> linkURL_;
};

// The card's window: Escape and the Close command both run onDismiss once (also when Later is
// hidden for a critical build). A close that is part of the application quitting is accepted
// as any window's is, and dismisses nothing.
class KXUpdateCardPanel : public QDialog {
  Q_OBJECT
 public:
  explicit KXUpdateCardPanel(QWidget* parent = nullptr);
  std::function<void()> onDismiss;

  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool quitting_ = false;
};

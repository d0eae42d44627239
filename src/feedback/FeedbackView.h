#pragma once
#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "feedback/Feedback.h"
#include "feedback/FeedbackReport.h"

class QLabel;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QStackedLayout;
class QCheckBox;
class QScrollArea;
class QVariantAnimation;

namespace FeedbackControls {
class AccentButton;
class Card;
class CodeButton;
class IntentCard;
class Seal;
}  // namespace FeedbackControls

// The feedback composer: the form (kind of feedback, message, snapshot switch, contact, what a
// report can earn) and, once the service answered with a reference code, the thank-you face.
// Widgets are named for tests and screen readers alike ("send", "message", "intent.bug", ...).
class FeedbackView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinWidth = 460, kMinHeight = 560, kIdealHeight = 580;

  FeedbackView(FeedbackIntent intent, std::optional<QByteArray> screenshot, const QString& contactPrefill,
               std::function<void()> onClose, QWidget* parent = nullptr);
  ~FeedbackView() override;

  // The texts that depend on the kind of feedback.
  static QString messagePlaceholder(FeedbackIntent intent);
  static QString contactPlaceholder(FeedbackIntent intent);
  static QString sendHint(FeedbackIntent intent);
  static QString noun(FeedbackIntent intent);
  static QString whatHappensNext(FeedbackIntent intent, const QString& contact);
  // The banner after a failed send; in a build that cannot send at all, that it cannot.
  static QString failureText();
  static QString snapshotNoteText();

  FeedbackIntent intent() const { return intent_; }
  void setIntent(FeedbackIntent intent);
  QString message() const;
  // Puts the focus in the message field, now or when the window next becomes active: typing
  // starts there, never on the close control.
  void focusMessage();
  QString contact() const;
  const std::optional<QByteArray>& screenshot() const { return screenshot_; }
  bool attachScreenshot() const;
  bool sending() const { return sending_; }
  std::optional<QString> code() const { return code_; }
  std::optional<QString> errorText() const { return errorText_; }
  std::optional<QString> screenshotNote() const { return screenshotNote_; }
  bool copiedCode() const { return copiedCode_; }
  bool sealShown() const { return sealShown_; }

  bool hasMessage() const;
  bool sendEnabled() const;
  bool hintShown() const;
  bool rewardLineShown() const;
  QString whatHappensNext() const;

  // Send: uploads the snapshot when it goes along, sends the report, and shows the outcome.
  void submit();
  void copyCode(const QString& code);
  void closeComposer();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  // Any state the faces show changed.
  void changed();

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  static QCoro::Task<> runSend(QPointer<FeedbackView> view, FeedbackIntent intent, QString message, QString contact,
                               std::optional<QByteArray> screenshot);
  void finishSend(const Feedback::SendOutcome& outcome, const std::optional<QString>& note);
  QWidget* buildForm();
  // The form's parts, top to bottom; each keeps the widgets the view reads later.
  QLayout* buildHeader(QWidget* form);
  QWidget* buildScrollArea(QWidget* form);
  QLayout* buildIntentPicker(QWidget* content);
  QWidget* buildMessageEditor(QWidget* content);
  QWidget* buildSnapshotRow(QWidget* content);
  QWidget* buildContactField(QWidget* content);
  QWidget* buildRewardLine(QWidget* content);
  QWidget* buildErrorBanner(QWidget* content);
  QWidget* buildFooter(QWidget* form);
  QWidget* buildThanks();
  QLabel* label(const QString& text, double points, int weight, bool secondary, QWidget* parent);
  void restyle();
  void refresh();
  void revealError();

  FeedbackIntent intent_;
  std::optional<QByteArray> screenshot_;
  std::function<void()> onClose_;
  bool sending_ = false;
  std::optional<QString> code_;
  std::optional<QString> errorText_;
  std::optional<QString> screenshotNote_;
  bool copiedCode_ = false;
  bool sealShown_ = false;
  bool messageFocused_ = false;
  bool contactFocused_ = false;

  QStackedLayout* faces_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  std::vector<FeedbackControls::IntentCard*> cards_;
  QPlainTextEdit* message_ = nullptr;
  FeedbackControls::Card* messageCard_ = nullptr;
  FeedbackControls::Card* contactCard_ = nullptr;
  QLineEdit* contact_ = nullptr;
  QCheckBox* attach_ = nullptr;
  QWidget* rewardLine_ = nullptr;
  FeedbackControls::Card* errorBanner_ = nullptr;
  QLabel* errorLabel_ = nullptr;
  FeedbackControls::AccentButton* send_ = nullptr;
  QLabel* hint_ = nullptr;
  FeedbackControls::CodeButton* codeButton_ = nullptr;
  FeedbackControls::Seal* seal_ = nullptr;
  QVariantAnimation* sealAnimation_ = nullptr;
  struct Styled {
    QPointer<QLabel> label;
    bool secondary;
  };
  std::vector<Styled> styled_;
};

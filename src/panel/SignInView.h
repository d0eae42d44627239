#pragma once
#include <qcoro/qcorotask.h>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/AppModel.h"

class ErrorLine;
class Pill;
class QVBoxLayout;
class Text;

// What a signed-out user sees in the main window and in Settings: the three ways to sign in
// (the Quorvane account in the browser, a device code, a pasted token), ordered by what the
// service offers. It shows the model's sign-in state and calls the model; its own state (which
// ways are open, the pasted token and its answer) starts afresh with every view.
class SignInView : public QWidget {
  Q_OBJECT
 public:
  explicit SignInView(AppModel& model, QWidget* parent = nullptr);

  // The placeholder of the token field: how the service's tokens begin, then three dots.
  static QString tokenPlaceholder();

  bool showOther() const { return showOther_; }
  bool showToken() const { return showToken_; }
  bool checking() const { return checking_; }
  std::optional<QString> tokenNote() const { return tokenNote_; }
  QLineEdit* tokenField() const { return tokenField_; }
  // The token check (Return in the field and "Connect").
  void connectToken();

 signals:
  // The flow was built anew: its controls were made after everything else in the window.
  void rebuilt();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void rebuild();
  QWidget* quorvaneFirst();
  QWidget* codeFlow();
  QWidget* tokenToggle();
  void refreshTokenBox();
  QCoro::Task<> check(QString token);

  AppModel& model_;
  bool showOther_ = false;
  bool showToken_ = false;
  bool checking_ = false;
  std::optional<QString> tokenNote_;

  QVBoxLayout* flow_ = nullptr;
  ErrorLine* error_ = nullptr;
  // The token box outlives the rebuilds of the flow around it, so typing is never lost.
  QWidget* tokenBox_ = nullptr;
  QLineEdit* tokenField_ = nullptr;
  Pill* connectPill_ = nullptr;
  QWidget* tokenNoteLine_ = nullptr;
  // What the last press opened, for the rebuild to put the focus into.
  // The sign-in state the flow last showed, so what comes new is told once.
  std::optional<AppModel::SignIn::Kind> shownKind_;
  QString shownText_;
  // The flow's text that takes the focus as it comes (the code to compare); null when none.
  QWidget* status_ = nullptr;
  // The code page's sentence on where to approve, and its "Open the page again"; null when none.
  Text* pageCheck_ = nullptr;
  QWidget* openAgain_ = nullptr;
  enum class Opened { nothing, otherWays, token };
  Opened opened_ = Opened::nothing;
  QPointer<QWidget> otherWays_;
};

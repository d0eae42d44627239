#pragma once
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "panel/EmailCodesContent.h"

class CodesModel;
class QVBoxLayout;

// The "Codes from email" section at the end of the Sign-in codes card, with the divider above
// it: shown only while sign-in codes are on, drawn from EmailCodesContent for the model's
// connector state, its buttons calling the model's e-mail actions. Whether tokens are stored is
// read from the keyring once per state that needs it, never on drawing and never for a demo.
class EmailCodesView : public QWidget {
  Q_OBJECT
 public:
  // Whether the keyring holds the e-mail sign-in's tokens; empty means asking the keyring.
  using TokenReader = std::function<EmailCodesContent::Tokens()>;
  explicit EmailCodesView(CodesModel& model, TokenReader readTokens = {}, QWidget* parent = nullptr);

 private:
  void rebuild();
  QWidget* section(const EmailCodesContent::Content& content);

  CodesModel& model_;
  TokenReader readTokens_;
  QVBoxLayout* body_ = nullptr;
  std::optional<EmailCodesContent::Tokens> tokens_;
  // The failure line on show, and whether the section was built before.
  std::optional<QString> shownFailure_;
  bool built_ = false;
};

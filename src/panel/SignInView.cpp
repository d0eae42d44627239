#include "panel/SignInView.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "BuildConfig.h"
#include "core/AppModel.h"
#include "platform/Announcement.h"
#include "ui/Containers.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"

namespace {
using Kind = AppModel::SignIn::Kind;

// A box that gives `w` the full width up to `maxWidth` (none: all of it), centred in the rest.
QWidget* centredBox(QWidget* w, int maxWidth = 0) {
  auto* box = new QWidget;
  auto* l = stack::h(box, 0);
  if (maxWidth > 0) w->setMaximumWidth(maxWidth);
  l->addStretch(1);
  l->addWidget(w, 1000);
  l->addStretch(1);
  return box;
}

// Wrapped text, its lines centred, in a centred box.
QWidget* centred(const QString& text, const QFont& font, DynamicColor color, int maxWidth = 0) {
  auto* t = new Text(text, font, color);
  t->setWrap(true);
  t->setAlignment(Qt::AlignHCenter);
  return centredBox(t, maxWidth);
}

// A text button in gold, such as "Other ways to sign in".
QuietButton* link(const QString& title, std::function<void()> action) {
  auto* b = new QuietButton(std::move(action), new Text(title, Fonts::system(12, QFont::Medium), Color::aGold));
  b->setAccessibleName(title);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

// A vertical stack; its children take the full width (each centres its own content).
QWidget* column(int spacing, std::initializer_list<QWidget*> children, QMargins padding = {}) {
  auto* w = new QWidget;
  auto* l = stack::v(w, spacing, padding);
  for (QWidget* c : children)
    if (c) l->addWidget(c);
  return w;
}

// A text the keyboard can stop at and select, which a reader reads as the focus lands on it.
void readable(Text* t) {
  t->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  t->setFocusPolicy(Qt::StrongFocus);
}

// A code as a reader should say it: character by character.
QString spelled(const QString& code) {
  QStringList out;
  for (const QChar c : code)
    if (!c.isSpace()) out << QString(c);
  return out.join(u' ');
}

// Keeps the token box out of the widgets a rebuild deletes.
void rescue(QWidget* box, QWidget* home) {
  if (box->parentWidget() != home) {
    box->hide();
    box->setParent(home);
  }
}
}  // namespace

QString SignInView::tokenPlaceholder() { return QStringLiteral(TIDEWICK_TOKEN_PREFIX) + QStringLiteral("..."); }

SignInView::SignInView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  followAppearance();
  setObjectName(QStringLiteral("signIn"));
  auto* l = stack::v(this, 18, stack::pad(32));
  l->addStretch(1);
  l->addSpacing(20);
  l->addWidget(new BrandMark(64), 0, Qt::AlignHCenter);
  l->addWidget(column(6, {centred(QStringLiteral("Alerts for anything"), Fonts::serif(30), Color::aText, 420),
                          centred(QStringLiteral("Price drops, restocks, page changes, launches, and every package "
                                                 "you are waiting on."),
                                  Fonts::system(13), Color::aSecondary, 420)}));
  flow_ = new QVBoxLayout;
  flow_->setSpacing(0);
  flow_->setContentsMargins(0, 0, 0, 0);
  l->addLayout(flow_);
  error_ = new ErrorLine(model_.errorText());
  error_->setAlignment(Qt::AlignHCenter);
  l->addWidget(error_);
  l->addSpacing(20);
  l->addStretch(1);

  // The token box; its field keeps the token from the eye, the clipboard and assistive technology.
  tokenBox_ = new QWidget(this);
  tokenBox_->setObjectName(QStringLiteral("tokenBox"));
  auto* tl = stack::v(tokenBox_, 6);
  auto* how = new Text("On " + model_.host() + ", open Settings, then Connect an assistant, and copy your token.",
                       Fonts::system(12), Color::aSecondary);
  how->setWrap(true);
  tl->addWidget(how);
  auto* row = new QWidget;
  auto* rl = stack::h(row, 8);
  tokenField_ = new SecretField;
  tokenField_->setPlaceholderText(tokenPlaceholder());
  tokenField_->setAccessibleName(QStringLiteral("Token"));
  connect(tokenField_, &QLineEdit::returnPressed, this, &SignInView::connectToken);
  rl->addWidget(new FieldBox(tokenField_), 1);
  connectPill_ = new Pill(QStringLiteral("Connect"), true, [this] { connectToken(); });
  connectPill_->setObjectName(QStringLiteral("connect"));
  rl->addWidget(connectPill_, 0, Qt::AlignVCenter);
  tl->addWidget(row);
  auto* note = new Text(QString(), Fonts::system(11), Color::aError);
  note->setObjectName(QStringLiteral("tokenNote"));
  note->setWrap(true);
  tokenNoteLine_ = note;
  tl->addWidget(note);
  tokenBox_->hide();
  refreshTokenBox();

  connect(&model_, &AppModel::signInChanged, this, &SignInView::rebuild);
  connect(&model_, &AppModel::quorvaneReadyChanged, this, &SignInView::rebuild);
  connect(&model_, &AppModel::errorTextChanged, this, [this] { error_->setError(model_.errorText()); });
  rebuild();
}

void SignInView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Whether the Quorvane path exists decides the order; the model asks the service.
  if (!model_.quorvaneReady()) model_.checkSignInMethods();
}

void SignInView::rebuild() {
  // A focus in the flow stays on its control when that control outlives the rebuild (the token
  // field), goes on into what a press opened or to what the sign-in now asks the person to read
  // (the code to compare), or else to the new flow's first control.
  ContentSwap swap(this);
  // A press of "Open the page again" that failed leaves the focus where it was.
  const bool againHadFocus = swap.had() && swap.had() == openAgain_;
  rescue(tokenBox_, this);
  swap.retireAll(flow_);
  const AppModel::SignIn s = model_.signIn();
  const bool first = !shownKind_;
  const QString text = s.message + s.code + (s.pageOpened ? QString() : QStringLiteral("\n") + s.url.toString());
  const bool news = !first && (s.kind != *shownKind_ || text != shownText_);
  // The same code's page, now known not to have opened: its sentence is what changed.
  const bool notOpened = news && s.kind == Kind::waiting && *shownKind_ == Kind::waiting && !s.pageOpened;
  shownKind_ = s.kind;
  shownText_ = text;
  // A new sign-in under way: the answer of an earlier token check no longer stands.
  if (news && (s.kind == Kind::browser || s.kind == Kind::starting) && tokenNote_) {
    tokenNote_.reset();
    refreshTokenBox();
  }
  status_ = nullptr;
  pageCheck_ = nullptr;
  openAgain_ = nullptr;
  QWidget* next = model_.quorvaneReady() ? quorvaneFirst() : column(18, {codeFlow(), tokenToggle()});
  flow_->addWidget(next);
  const Opened opened = std::exchange(opened_, Opened::nothing);
  QWidget* target = nullptr;
  if (opened == Opened::token) target = tokenField_;
  else if (opened == Opened::otherWays) target = firstTabStop(otherWays_);
  else if (againHadFocus && openAgain_) target = openAgain_;
  else if (news && status_) target = status_;
  swap.place(next, target);
  // What the flow now says, heard once as it comes: a failure, an expired code.
  if (news && s.kind == Kind::failed) platform::Announcement::post(this, s.message);
  if (news && s.kind == Kind::expired) platform::Announcement::post(this, QStringLiteral("That code expired."));
  if (notOpened && pageCheck_) platform::Announcement::post(pageCheck_, pageCheck_->text());
  emit rebuilt();
}

QWidget* SignInView::quorvaneFirst() {
  const AppModel::SignIn s = model_.signIn();
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("quorvaneFirst"));
  auto* l = stack::v(w, 8);
  auto add = [l](QWidget* c) { l->addWidget(c, 0, Qt::AlignHCenter); };
  auto addWide = [l](QWidget* c) { l->addWidget(c); };
  if (s.kind == Kind::browser) {
    addWide(centred(QStringLiteral("Finish signing in with Quorvane in your browser"), Fonts::system(13),
                    Color::aSecondary));
    add(new Pill(QStringLiteral("Cancel"), false, [m = &model_] { m->cancelSignIn(); }));
  } else {
    auto* go = new Pill(QStringLiteral("Continue with Quorvane"), true, [m = &model_] { m->startQuorvaneSignIn(); });
    go->setObjectName(QStringLiteral("continue"));
    add(go);
    addWide(centred(QStringLiteral("Uses your Quorvane account. Any address on it signs you in."), Fonts::system(12),
                    Color::aSecondary));
    if (s.kind == Kind::failed) addWide(centred(s.message, Fonts::system(12), Color::aError, 420));
  }
  const bool underWay = s.kind == Kind::waiting || s.kind == Kind::starting || s.kind == Kind::expired;
  if (showOther_ || underWay) {
    auto* other = new QWidget;
    other->setObjectName(QStringLiteral("otherWays"));
    otherWays_ = other;
    auto* ol = stack::v(other, 10, {0, 6, 0, 0});
    ol->addWidget(
        new Text(QStringLiteral("Other ways to sign in"), Fonts::system(12, QFont::DemiBold), Color::aSecondary), 0,
        Qt::AlignHCenter);
    ol->addWidget(codeFlow());
    ol->addWidget(tokenToggle());
    addWide(other);
  } else {
    auto* open = link(QStringLiteral("Other ways to sign in"), [this] {
      showOther_ = true;
      opened_ = Opened::otherWays;
      rebuild();
    });
    open->setObjectName(QStringLiteral("openOtherWays"));
    add(open);
  }
  return w;
}

QWidget* SignInView::codeFlow() {
  const AppModel::SignIn s = model_.signIn();
  AppModel* m = &model_;
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("codeFlow"));
  switch (s.kind) {
    case Kind::starting: {
      auto* getting = new Text(QStringLiteral("Getting a sign-in code"), Fonts::system(13), Color::aSecondary);
      getting->setObjectName(QStringLiteral("gettingCode"));
      // The pressed button went; the focus waits on what took its place.
      readable(getting);
      status_ = getting;
      stack::v(w, 0)->addWidget(getting, 0, Qt::AlignHCenter);
      return w;
    }
    case Kind::waiting: {
      auto* l = stack::v(w, 10);
      l->addWidget(
          new Text("Approve this computer on " + model_.host(), Fonts::system(13, QFont::DemiBold), Color::aText), 0,
          Qt::AlignHCenter);
      QFont codeFont = Fonts::mono(30, QFont::DemiBold);
      codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 3);
      auto* code = new Text(s.code, codeFont, Color::aGold);
      code->setObjectName(QStringLiteral("userCode"));
      code->setSelectable(true);
      // Where to approve, as opening the page turned out: a page that did not open leaves the
      // address to type.
      const QString check =
          s.pageOpened
              ? QStringLiteral("The page opened in your browser. Check that it shows this code, then press Approve.")
              : QStringLiteral(
                    "The page did not open. In a browser, go to %1, check that it shows this code, then "
                    "press Approve.")
                    .arg(s.url.toDisplayString());
      // The code is what the person compares with the browser's: the focus goes to it, and a
      // reader spells it, then says what to do with it.
      readable(code);
      code->setAccessibleName(QStringLiteral("Sign-in code ") + spelled(s.code));
      code->setAccessibleDescription(check);
      status_ = code;
      l->addWidget(code, 0, Qt::AlignHCenter);
      auto* checkLine = new Text(check, Fonts::system(12), Color::aSecondary);
      checkLine->setObjectName(QStringLiteral("pageCheck"));
      checkLine->setWrap(true);
      checkLine->setAlignment(Qt::AlignHCenter);
      // The address is there to be typed or copied.
      if (!s.pageOpened) readable(checkLine);
      pageCheck_ = checkLine;
      l->addWidget(centredBox(checkLine, 380));
      auto* row = new QWidget;
      auto* rl = stack::h(row, 8);
      auto* again = new Pill(QStringLiteral("Open the page again"), false, [m] { m->openSignInPage(); });
      again->setObjectName(QStringLiteral("openAgain"));
      openAgain_ = again;
      rl->addWidget(again);
      rl->addWidget(new Pill(QStringLiteral("Cancel"), false, [m] { m->cancelSignIn(); }));
      l->addWidget(row, 0, Qt::AlignHCenter);
      return w;
    }
    case Kind::expired: {
      auto* l = stack::v(w, 8);
      l->addWidget(new Text(QStringLiteral("That code expired."), Fonts::system(13), Color::aSecondary), 0,
                   Qt::AlignHCenter);
      l->addWidget(new Pill(QStringLiteral("Get a new code"), true, [m] { m->startDeviceSignIn(); }), 0,
                   Qt::AlignHCenter);
      return w;
    }
    case Kind::idle:
    case Kind::failed:
    case Kind::browser: {
      auto* l = stack::v(w, 8);
      const bool ready = model_.quorvaneReady();
      auto* start =
          new Pill(ready ? QStringLiteral("Sign in with a code") : QStringLiteral("Sign in with your browser"), !ready,
                   [m] { m->startDeviceSignIn(); });
      start->setObjectName(QStringLiteral("deviceSignIn"));
      l->addWidget(start, 0, Qt::AlignHCenter);
      if (!ready && s.kind == Kind::failed) l->addWidget(centred(s.message, Fonts::system(12), Color::aError, 420));
      return w;
    }
  }
  return w;
}

QWidget* SignInView::tokenToggle() {
  if (showToken_) {
    tokenBox_->show();
    return centredBox(tokenBox_, 420);
  }
  auto* open = link(QStringLiteral("Paste a token instead"), [this] {
    showToken_ = true;
    opened_ = Opened::token;
    rebuild();
  });
  open->setObjectName(QStringLiteral("pasteToken"));
  auto* box = new QWidget;
  stack::v(box, 0)->addWidget(open, 0, Qt::AlignHCenter);
  return box;
}

void SignInView::refreshTokenBox() {
  connectPill_->setTitle(checking_ ? QStringLiteral("Checking") : QStringLiteral("Connect"));
  static_cast<Text*>(tokenNoteLine_)->setText(tokenNote_.value_or(QString()));
  tokenNoteLine_->setVisible(tokenNote_.has_value());
}

void SignInView::connectToken() {
  if (checking_) return;
  checking_ = true;
  refreshTokenBox();
  check(tokenField_->text());
}

QCoro::Task<> SignInView::check(QString token) {
  QPointer<SignInView> self(this);
  AppModel* model = &model_;
  // The check runs to its end even if this view goes; only its answer here is skipped.
  const std::optional<QString> note = co_await model->signInWithToken(token);
  if (!self) co_return;
  tokenNote_ = note;
  checking_ = false;
  if (!note) tokenField_->clear();
  refreshTokenBox();
  // The answer shows under the field, where the focus stays.
  if (note) platform::Announcement::post(this, *note);
}

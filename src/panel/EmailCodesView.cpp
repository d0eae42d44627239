#include "panel/EmailCodesView.h"

#include <QPainter>

#include "core/CodesModel.h"
#include "mail/MailLink.h"
#include "platform/Announcement.h"
#include "platform/Settings.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"

namespace {
using namespace EmailCodesContent;

Tokens keyringTokens() {
  const MailLink::Stored stored = MailLink::loadStored();
  if (stored.unreadable) return Tokens::unreadable;
  return stored.tokens ? Tokens::stored : Tokens::none;
}

DynamicColor colorOf(Tone tone) {
  switch (tone) {
    case Tone::secondary: return Color::aSecondary;
    case Tone::text: return Color::aText;
    case Tone::meta: return Color::aMeta;
    case Tone::error: return Color::aError;
  }
  return Color::aSecondary;
}
}  // namespace

EmailCodesView::EmailCodesView(CodesModel& model, TokenReader readTokens, QWidget* parent)
    : QWidget(parent), model_(model), readTokens_(readTokens ? std::move(readTokens) : keyringTokens) {
  auto* l = stack::v(this, 0);
  auto* divider = new QWidget;
  divider->setObjectName(QStringLiteral("emailDivider"));
  stack::v(divider, 0, {0, 4, 0, 4})->addWidget(new Hairline);
  l->addWidget(divider);
  body_ = new QVBoxLayout;
  body_->setContentsMargins(0, 0, 0, 0);
  l->addLayout(body_);

  connect(&model_, &CodesModel::mailStateChanged, this, [this] {
    tokens_.reset();
    rebuild();
  });
  for (auto sig : {&CodesModel::codesOnChanged, &CodesModel::ostrelConnectedChanged})
    connect(&model_, sig, this, &EmailCodesView::rebuild);
  rebuild();
}

void EmailCodesView::rebuild() {
  // A press takes its pill away with the content it stood in: the focus goes on to the pill of
  // the same action where the new content has one (Try again after Check again), else to the
  // first pill, never down the window to whatever comes next.
  ContentSwap swap(this);
  swap.retireAll(body_);
  // Built before it has a page to stand in, it would be shown as a window of its own and take the
  // activation from the window it is made for: until then only a hiding is kept, and the page's
  // layout shows it.
  if (parentWidget() || !model_.codesOn()) setVisible(model_.codesOn());
  if (!model_.codesOn()) return;
  Inputs in;
  in.state = model_.mailState();
  in.ostrelConnected = model_.ostrelConnected();
  in.demo = model_.demo();
  if (!in.demo) {
    in.mailboxesRead = MailLink::mailboxesRead();
    in.configured = MailLink::mailboxes();
    in.settingsFile = Settings::mailBoxes.file();
    // Only a failure reads differently with tokens stored.
    if (in.state.kind == MailState::Kind::failed) {
      if (!tokens_) tokens_ = readTokens_();
      in.tokens = *tokens_;
    }
  }
  const Content c = content(in);
  QWidget* fresh = section(c);
  body_->addWidget(fresh);
  QWidget* same = nullptr;
  if (QWidget* had = swap.had(); had && !had->objectName().isEmpty())
    for (Pill* p : fresh->findChildren<Pill*>(had->objectName())) same = p;
  swap.place(fresh, same);

  // A failure is heard once as it comes; one the page opens with, or that a rebuild for another
  // reason shows again, was there before.
  std::optional<QString> failure;
  if (in.state.kind == MailState::Kind::failed && !c.lines.isEmpty()) failure = c.lines.front().text;
  const bool news = failure && shownFailure_ != failure && built_ && isVisible();
  shownFailure_ = failure;
  built_ = true;
  if (news) platform::Announcement::post(this, *failure);
}

QWidget* EmailCodesView::section(const Content& c) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("emailCodes"));
  auto* l = stack::v(box, 6);
  l->addWidget(new Text(c.title, Fonts::system(13, QFont::Medium), Color::aText));
  auto* description = new Text(c.description, Fonts::system(12), Color::aSecondary);
  description->setObjectName(QStringLiteral("emailDescription"));
  description->setWrap(true);
  l->addWidget(description);
  for (const Line& line : c.lines) {
    // Text is plain text: a server's sentence never becomes markup or a link.
    auto* t = new Text(line.text, Fonts::system(line.tone == Tone::meta ? 11 : 12), colorOf(line.tone));
    t->setObjectName(QStringLiteral("emailLine"));
    t->setWrap(true);
    l->addWidget(t);
  }
  if (c.buttons.isEmpty()) return box;
  auto* row = new QWidget;
  auto* rl = stack::h(row, 8);
  CodesModel* m = &model_;
  for (const Button& b : c.buttons) {
    std::function<void()> act;
    QString name;
    switch (b.action) {
      case Action::connect:
        act = [m] { m->connectEmail(); };
        name = QStringLiteral("connectEmail");
        break;
      case Action::cancel:
        act = [m] { m->cancelConnectEmail(); };
        name = QStringLiteral("cancelConnectEmail");
        break;
      case Action::checkAgain:
        act = [m] { m->checkEmailAgain(); };
        name = QStringLiteral("checkEmailAgain");
        break;
      case Action::disconnect:
        act = [m] { m->disconnectEmail(); };
        name = QStringLiteral("disconnectEmail");
        break;
    }
    auto* pill = new Pill(b.title, b.filled, std::move(act));
    pill->setObjectName(name);
    rl->addWidget(pill, 0, Qt::AlignVCenter);
  }
  rl->addStretch(1);
  l->addWidget(row);
  return box;
}

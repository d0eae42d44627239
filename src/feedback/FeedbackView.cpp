/*
 * Shows the feedback composer and carries it from the form to the thanks page. The constructor
 * builds the form; after that, message edits, a choice of intent and the result of a send go
 * through refresh(), which sets the widgets from the view's state. submit() copies the fields and
 * starts runSend(), which uploads the picture if there is one, sends the words and passes the
 * outcome to finishSend(). Once that stores a code in code_, the form is over: refresh() leaves
 * its widgets alone and paintEvent() draws no footer bar. Labels made by label() get their colours
 * from restyle().
 */
#include "feedback/FeedbackView.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "feedback/FeedbackControls.h"
#include "feedback/FeedbackStyle.h"
#include "feedback/FeedbackUpload.h"
#include "platform/Announcement.h"
#include "platform/Appearance.h"
#include "platform/Workspace.h"

using namespace FeedbackControls;
using FeedbackStyle::colors;

namespace {
// One card of the picker. The texts are read as Latin-1 when the cards are built, so they must
// stay within it.
struct IntentLook {
  FeedbackIntent intent;
  const char* symbol;
  const char* label;
  const char* accessible;
};
// The cards are laid out in this order, and an intent without a row here gets no card.
const IntentLook kIntents[] = {
    {FeedbackIntent::idea, "lightbulb.fill", "Idea", "Share an idea"},
    {FeedbackIntent::bug, "ladybug.fill", "Bug", "Report a bug"},
    {FeedbackIntent::praise, "text.bubble.fill", "Feedback", "Send feedback"},
};

// Scales the alpha the colour already has instead of replacing it: a colour at 0.5 with a factor
// of 0.6 ends at 0.3.
QColor alpha(QColor c, double a) {
  c.setAlphaF(float(c.alphaF() * a));
  return c;
}

// More than a label for lookups: refresh() compares this name with each card's to decide which one
// is checked, so both sides must build it here.
QString objectNameFor(FeedbackIntent i) { return QStringLiteral("intent.") + FeedbackIntents::rawValue(i); }
}  // namespace

QString FeedbackView::messagePlaceholder(FeedbackIntent i) {
  switch (i) {
    case FeedbackIntent::idea: return QStringLiteral("What would make this better for you?");
    case FeedbackIntent::bug: return QStringLiteral("What went wrong? What did you expect to happen instead?");
    case FeedbackIntent::praise: return QStringLiteral("What's on your mind? We read every word.");
  }
  return {};
}

// Praise earns no reward, so its text leaves the reward out, just as rewardLineShown() hides the
// reward line for it.
QString FeedbackView::contactPlaceholder(FeedbackIntent i) {
  return i == FeedbackIntent::praise ? QStringLiteral("Email (optional, if you'd like a reply)")
                                     : QStringLiteral("Email (for a reply, and your reward)");
}

// Shown under a Send that is off for want of a message, and read out as the reason in the hint's
// accessible name.
QString FeedbackView::sendHint(FeedbackIntent i) {
  switch (i) {
    case FeedbackIntent::idea: return QStringLiteral("Add a line about your idea, then Send.");
    case FeedbackIntent::bug: return QStringLiteral("Add a line about what went wrong, then Send.");
    case FeedbackIntent::praise: return QStringLiteral("Add a line, then Send.");
  }
  return {};
}

QString FeedbackView::noun(FeedbackIntent i) {
  switch (i) {
    case FeedbackIntent::idea: return QStringLiteral("idea");
    case FeedbackIntent::bug: return QStringLiteral("report");
    case FeedbackIntent::praise: return QStringLiteral("feedback");
  }
  return {};
}

// Picks the closing line of the thanks page. Praise ignores the contact; an idea or a bug without
// one points to the code as the reference, and with one promises word to that contact.
QString FeedbackView::whatHappensNext(FeedbackIntent i, const QString& rawContact) {
  // Trimmed first, so a contact of spaces alone counts as none.
  const QString contact = rawContact.trimmed();
  if (i == FeedbackIntent::praise)
    return QStringLiteral("It goes straight to the people who build ") + Feedback::productName() + u'.';
  if (contact.isEmpty())
    return i == FeedbackIntent::idea
               ? QStringLiteral("We read every idea. Hang onto the code above; it's your reference.")
               : QStringLiteral("We triage every report. Hang onto the code above; it's your reference.");
  const Feedback::Rewards::Copy copy = Feedback::rewards().copy;
  // The copy has to lead into the contact: with "x" as the contact, the result is the copy, a
  // space and "x.".
  return (i == FeedbackIntent::idea ? copy.confirmIdea : copy.confirmBug) + u' ' + contact + u'.';
}

QString FeedbackView::failureText() {
  // Without a service to send to, the connection is not what failed.
  if (!Feedback::canSend())
    return QStringLiteral("This build of %1 was made without a feedback address, so it cannot send feedback.")
        .arg(Feedback::productName());
  return QStringLiteral("Couldn't send. Check your connection and try again.");
}
QString FeedbackView::snapshotNoteText() { return QStringLiteral("Screenshot didn't upload; your words were sent."); }

FeedbackView::FeedbackView(FeedbackIntent intent, std::optional<QByteArray> screenshot, const QString& contactPrefill,
                           std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), intent_(intent), screenshot_(std::move(screenshot)), onClose_(std::move(onClose)) {
  setObjectName(QStringLiteral("feedbackView"));
  setMinimumSize(kMinWidth, kMinHeight);
  faces_ = new QStackedLayout(this);
  // buildForm() creates the widgets that setText(), restyle() and refresh() write to, so it has to
  // run before them.
  faces_->addWidget(buildForm());
  contact_->setText(contactPrefill);
  // With this as the context object, the connection ends with the view.
  connect(&platform::Appearance::shared(), &platform::Appearance::changed, this, [this] { restyle(); });
  restyle();
  refresh();
}

FeedbackView::~FeedbackView() = default;

QSize FeedbackView::sizeHint() const { return {kMinWidth, kIdealHeight}; }
QSize FeedbackView::minimumSizeHint() const { return {kMinWidth, kMinHeight}; }

// Makes a label and enters it in styled_ with its colour role. It has no colour of ours until the
// next restyle(), so labels made after the constructor need that call, as finishSend() makes for
// the thanks page.
QLabel* FeedbackView::label(const QString& text, double points, int weight, bool secondary, QWidget* parent) {
  auto* l = new WrapLabel(text, parent);
  // Service texts among these are text, never markup.
  l->setTextFormat(Qt::PlainText);
  l->setFont(FeedbackStyle::font(points, QFont::Weight(weight)));
  styled_.push_back({l, secondary});
  return l;
}

QWidget* FeedbackView::buildForm() {
  auto* form = new QWidget;
  form->setObjectName(QStringLiteral("form"));
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(buildHeader(form));
  // The only row with a stretch: the scroll area takes the spare height and gives way first, so
  // the header and Send stay in view in a short window.
  column->addWidget(buildScrollArea(form), 1);
  column->addWidget(buildFooter(form));
  return form;
}

QLayout* FeedbackView::buildHeader(QWidget* form) {
  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 18, 20, 12);
  header->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(3);
  titles->addWidget(label(QStringLiteral("Make ") + Feedback::productName() + QStringLiteral(" better"),
                          FeedbackStyle::title3, QFont::DemiBold, false, form));
  QLabel* sub = label(QStringLiteral("Goes straight to the people who build it."), FeedbackStyle::subheadline,
                      QFont::Normal, true, form);
  sub->setWordWrap(true);
  titles->addWidget(sub);
  header->addLayout(titles, 1);
  header->addSpacing(8);
  auto* close =
      new SymbolButton(QStringLiteral("xmark.circle.fill"), FeedbackStyle::title2, QStringLiteral("Close"), form);
  close->setObjectName(QStringLiteral("close"));
  // Both Close buttons and Done go through closeComposer(), so there is one way out of the view.
  connect(close, &QAbstractButton::clicked, this, [this] { closeComposer(); });
  header->addWidget(close, 0, Qt::AlignTop);
  return header;
}

QWidget* FeedbackView::buildScrollArea(QWidget* form) {
  auto* scroll = new QScrollArea(form);
  scroll->setObjectName(QStringLiteral("scroll"));
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab goes to the fields and buttons, which it scrolls to
  // The content follows the viewport's width, so wrapped labels reflow and the sideways scroll bar
  // can stay off.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(20, 4, 20, 12);
  rows->setSpacing(14);
  rows->addLayout(buildIntentPicker(content));
  rows->addWidget(buildMessageEditor(content));
  // Without a picture there is no row and no switch, which is why attach_ is tested before each
  // use outside buildSnapshotRow().
  if (screenshot_) rows->addWidget(buildSnapshotRow(content));
  rows->addWidget(buildContactField(content));
  rows->addWidget(buildRewardLine(content));
  rows->addWidget(buildErrorBanner(content));
  // Spare height collects below the rows instead of spreading them apart.
  rows->addStretch(1);
  scroll->setWidget(content);
  content->setAutoFillBackground(false);  // setWidget turned it on; the window's ground shows through
  scroll_ = scroll;
  return scroll;
}

QLayout* FeedbackView::buildIntentPicker(QWidget* content) {
  auto* outer = new QHBoxLayout;
  outer->setContentsMargins(0, 0, 0, 0);
  auto* group = new ChoiceGroup(QStringLiteral("Kind of feedback"), content);
  group->setObjectName(QStringLiteral("intents"));
  outer->addWidget(group);
  auto* picker = new QHBoxLayout(group);
  picker->setContentsMargins(0, 0, 0, 0);
  picker->setSpacing(10);
  for (const IntentLook& look : kIntents) {
    auto* card = new IntentCard(QString::fromLatin1(look.symbol), QString::fromLatin1(look.label),
                                QString::fromLatin1(look.accessible), group);
    card->setObjectName(objectNameFor(look.intent));
    // Copied into the lambda, so each card keeps its own intent after the loop has moved on.
    const FeedbackIntent i = look.intent;
    // A click changes only intent_; the refresh() that follows sets the checked state of every
    // card, so the picker cannot show a choice the view does not hold.
    connect(card, &QAbstractButton::clicked, this, [this, i] { setIntent(i); });
    cards_.push_back(card);
    picker->addWidget(card, 1);
  }
  return outer;
}

QWidget* FeedbackView::buildMessageEditor(QWidget* content) {
  messageCard_ = new Card(14, content);
  // A function rather than a fixed colour, so it answers with the focus and accent of the moment.
  // eventFilter() flips messageFocused_ and asks the card to repaint.
  messageCard_->border = [this] {
    return messageFocused_ ? alpha(Feedback::accent(), 0.55) : alpha(colors().primary, 0.06);
  };
  auto* messageBox = new QVBoxLayout(messageCard_);
  messageBox->setContentsMargins(8, 4, 8, 4);
  message_ = new QPlainTextEdit(messageCard_);
  message_->setObjectName(QStringLiteral("message"));
  message_->setAccessibleName(QStringLiteral("Message"));
  message_->setFrameShape(QFrame::NoFrame);
  // Tab moves on to the next control instead of typing a tab into the message.
  message_->setTabChangesFocus(true);
  message_->setFont(FeedbackStyle::font(FeedbackStyle::body));
  message_->setMinimumHeight(120);
  message_->viewport()->setAutoFillBackground(false);
  message_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  // The ring belongs to the card but the focus to the field, so the view has to watch the field's
  // events.
  message_->installEventFilter(this);
  messageBox->addWidget(message_);
  // Each edit can turn Send on or off and show or hide the hint, both of which refresh() derives
  // from the text.
  connect(message_, &QPlainTextEdit::textChanged, this, [this] { refresh(); });
  return messageCard_;
}

// Needs screenshot_ to hold a value, as it is dereferenced below; buildScrollArea() checks that
// before the call.
QWidget* FeedbackView::buildSnapshotRow(QWidget* content) {
  auto* row = new Card(14, content);
  row->setObjectName(QStringLiteral("screenshotRow"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(12, 12, 12, 12);
  h->setSpacing(12);
  // Bytes that are no picture give no thumbnail; the row and its switch stay.
  const QImage image = QImage::fromData(*screenshot_);
  if (!image.isNull()) {
    auto* thumb = new Thumbnail(image, 40, 9, row);
    thumb->setObjectName(QStringLiteral("thumbnail"));
    h->addWidget(thumb);
  }
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(
      label(QStringLiteral("Attach a snapshot of this screen"), FeedbackStyle::subheadline, QFont::Medium, false, row));
  texts->addWidget(
      label(QStringLiteral("Helps us see exactly what you saw."), FeedbackStyle::caption, QFont::Normal, true, row));
  h->addLayout(texts, 1);
  h->addSpacing(8);
  attach_ = new QCheckBox(row);
  attach_->setObjectName(QStringLiteral("attachSnapshot"));
  attach_->setAccessibleName(QStringLiteral("Attach snapshot"));
  attach_->setChecked(Feedback::snapshotAttachedByDefault);
  // Connected after setChecked() on purpose: a toggle during the build would run refresh() while
  // the contact field, the banner and Send do not exist yet. Later on the call matters for the
  // changed() it emits, as no widget set there depends on the switch.
  connect(attach_, &QCheckBox::toggled, this, [this] { refresh(); });
  h->addWidget(attach_);
  return row;
}

QWidget* FeedbackView::buildContactField(QWidget* content) {
  auto* contactCard = new Card(14, content);
  contactCard_ = contactCard;
  // The field's focus shows as the card's ring, as the message card's does.
  contactCard->border = [this] {
    return contactFocused_ ? alpha(Feedback::accent(), 0.55) : alpha(colors().primary, 0.06);
  };
  auto* ch = new QHBoxLayout(contactCard);
  ch->setContentsMargins(14, 13, 14, 13);
  ch->setSpacing(10);
  ch->addWidget(new Symbol(
      QStringLiteral("envelope"), FeedbackStyle::callout + 2, [] { return colors().secondary; }, contactCard));
  contact_ = new QLineEdit(contactCard);
  contact_->setObjectName(QStringLiteral("contact"));
  contact_->setAccessibleName(QStringLiteral("Email"));
  contact_->setFrame(false);
  contact_->setFont(FeedbackStyle::font(FeedbackStyle::body));
  contact_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  // These hints only shape an on-screen keyboard or input method. Nothing here checks the address:
  // it is sent as typed, apart from trimming.
  contact_->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
  // No widget in refresh() depends on the contact's text, so listeners are told directly.
  connect(contact_, &QLineEdit::textChanged, this, [this] { emit changed(); });
  contact_->installEventFilter(this);
  ch->addWidget(contact_, 1);
  return contactCard;
}

QWidget* FeedbackView::buildRewardLine(QWidget* content) {
  rewardLine_ = new QWidget(content);
  rewardLine_->setObjectName(QStringLiteral("rewardLine"));
  auto* rh = new QHBoxLayout(rewardLine_);
  rh->setContentsMargins(4, 0, 4, 0);
  rh->setSpacing(8);
  auto* dollar = new Symbol(
      QStringLiteral("dollarsign.circle.fill"), FeedbackStyle::subheadline + 2, [] { return Feedback::accent(); },
      rewardLine_);
  auto* dollarBox = new QVBoxLayout;
  // One pixel of top margin lowers the symbol towards the first line of text, and the stretch
  // below keeps it at the top when the text wraps.
  dollarBox->setContentsMargins(0, 1, 0, 0);
  dollarBox->addWidget(dollar);
  dollarBox->addStretch();
  rh->addLayout(dollarBox);
  auto* rewardTexts = new QVBoxLayout;
  rewardTexts->setSpacing(3);
  const QString sheet = Feedback::rewards().copy.sheetLine;
  QLabel* sheetLabel = label(sheet, FeedbackStyle::footnote, QFont::Normal, true, rewardLine_);
  sheetLabel->setObjectName(QStringLiteral("sheetLine"));
  sheetLabel->setWordWrap(true);
  rewardTexts->addWidget(sheetLabel);
  auto* creditRow = new QHBoxLayout;
  creditRow->setSpacing(4);
  const QString credit = QStringLiteral("It is store credit, good toward anything Quorvane sells.");
  QLabel* creditLabel = label(credit, FeedbackStyle::footnote, QFont::Normal, true, rewardLine_);
  creditLabel->setWordWrap(true);
  creditRow->addWidget(creditLabel);
  // Without an address there is nothing to open, so the link is left out instead of shown dead.
  if (!Feedback::creditURL().isEmpty()) {
    auto* link = new LinkButton(QStringLiteral("How it works"), rewardLine_);
    link->setObjectName(QStringLiteral("howItWorks"));
    connect(link, &QAbstractButton::clicked, this, [] { platform::Workspace::open(Feedback::creditURL()); });
    creditRow->addWidget(link, 0, Qt::AlignBottom);
  }
  creditRow->addStretch();
  rewardTexts->addLayout(creditRow);
  rh->addLayout(rewardTexts, 1);
  // Gives the row both sentences as one name, in the order they are seen.
  rewardLine_->setAccessibleName(sheet + u' ' + credit);
  return rewardLine_;
}

QWidget* FeedbackView::buildErrorBanner(QWidget* content) {
  errorBanner_ = new Card(12, content);
  errorBanner_->setObjectName(QStringLiteral("errorBanner"));
  errorBanner_->fill = [] { return alpha(colors().orange, 0.12); };
  auto* eh = new QHBoxLayout(errorBanner_);
  eh->setContentsMargins(12, 12, 12, 12);
  eh->setSpacing(8);
  eh->addWidget(new Symbol(
                    QStringLiteral("wifi.exclamationmark"), 14, [] { return colors().orange; }, errorBanner_),
                0, Qt::AlignTop);
  // Starts empty. The constructor's refresh() hides the banner, and later calls fill and show it
  // when errorText_ is set.
  errorLabel_ = label(QString(), FeedbackStyle::footnote, QFont::Normal, false, errorBanner_);
  errorLabel_->setObjectName(QStringLiteral("errorText"));
  errorLabel_->setWordWrap(true);
  eh->addWidget(errorLabel_, 1);
  return errorBanner_;
}

QWidget* FeedbackView::buildFooter(QWidget* form) {
  auto* footer = new QWidget(form);
  footer->setObjectName(QStringLiteral("footer"));
  auto* fv = new QVBoxLayout(footer);
  fv->setContentsMargins(20, 12, 20, 12);
  fv->setSpacing(6);
  // paintEvent() finds the footer as this button's parent, so Send must stay a direct child of it.
  send_ = new AccentButton(QStringLiteral("Send"), footer);
  send_->setObjectName(QStringLiteral("send"));
  connect(send_, &QAbstractButton::clicked, this, [this] { submit(); });
  fv->addWidget(send_);
  hint_ = label(QString(), FeedbackStyle::footnote, QFont::Normal, true, footer);
  hint_->setObjectName(QStringLiteral("hint"));
  hint_->setAlignment(Qt::AlignHCenter);
  // A disabled Send takes no focus: Tab stops at the reason instead, shown with a ring.
  hint_->setFocusPolicy(Qt::TabFocus);
  hint_->setStyleSheet(QStringLiteral("QLabel:focus { border: 2px solid palette(highlight); border-radius: 4px; }"));
  fv->addWidget(hint_);
  return footer;
}

// Builds the page for a finished send. code_ must be set already, since it is dereferenced below,
// and screenshotNote_ too if the note is to appear. The contact can still be read because the form
// stays in the stack behind this page.
QWidget* FeedbackView::buildThanks() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("thanks"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setContentsMargins(20, 18, 20, 0);
  top->addStretch();
  auto* close =
      new SymbolButton(QStringLiteral("xmark.circle.fill"), FeedbackStyle::title2, QStringLiteral("Close"), page);
  // The form's Close has the same object name, so a search by name has to start from the page that
  // is meant.
  close->setObjectName(QStringLiteral("close"));
  connect(close, &QAbstractButton::clicked, this, [this] { closeComposer(); });
  top->addWidget(close);
  column->addLayout(top);
  column->addStretch(1);

  auto* middle = new QVBoxLayout;
  middle->setSpacing(18);
  // Drawn by the progress that finishSend() feeds it from its animation.
  seal_ = new Seal(page);
  middle->addWidget(seal_, 0, Qt::AlignHCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(6);
  QLabel* thanks = label(QStringLiteral("Thank you!"), FeedbackStyle::title2, QFont::Bold, false, page);
  thanks->setAlignment(Qt::AlignHCenter);
  titles->addWidget(thanks);
  QLabel* sub = label(QStringLiteral("Your ") + noun(intent_) + QStringLiteral(" is in."), FeedbackStyle::subheadline,
                      QFont::Normal, true, page);
  sub->setObjectName(QStringLiteral("thanksSubtitle"));
  sub->setAlignment(Qt::AlignHCenter);
  titles->addWidget(sub);
  middle->addLayout(titles);
  codeButton_ = new CodeButton(*code_, page);
  codeButton_->setObjectName(QStringLiteral("code"));
  connect(codeButton_, &QAbstractButton::clicked, this, [this] {
    if (code_) copyCode(*code_);
  });
  middle->addWidget(codeButton_, 0, Qt::AlignHCenter);
  QLabel* next = label(whatHappensNext(), FeedbackStyle::footnote, QFont::Normal, true, page);
  next->setObjectName(QStringLiteral("whatHappensNext"));
  next->setAlignment(Qt::AlignHCenter);
  next->setWordWrap(true);
  next->setContentsMargins(28, 0, 28, 0);
  middle->addWidget(next);
  // Set only when the words were sent but the picture was not, so a complete send shows no note.
  if (screenshotNote_) {
    auto* note = new QWidget(page);
    note->setObjectName(QStringLiteral("screenshotNote"));
    note->setAccessibleName(*screenshotNote_);
    auto* nh = new QHBoxLayout(note);
    nh->setContentsMargins(28, 0, 28, 0);
    nh->setSpacing(6);
    nh->addStretch();
    nh->addWidget(new Symbol(
        QStringLiteral("photo.badge.exclamationmark"), 13, [] { return colors().secondary; }, note));
    QLabel* text = label(*screenshotNote_, FeedbackStyle::footnote, QFont::Normal, true, note);
    text->setWordWrap(true);
    nh->addWidget(text);
    nh->addStretch();
    middle->addWidget(note);
  }
  column->addLayout(middle);
  column->addStretch(1);
  auto* bottom = new QVBoxLayout;
  bottom->setContentsMargins(20, 0, 20, 16);
  auto* done = new AccentButton(QStringLiteral("Done"), page);
  done->setObjectName(QStringLiteral("done"));
  connect(done, &QAbstractButton::clicked, this, [this] { closeComposer(); });
  bottom->addWidget(done);
  column->addLayout(bottom);
  return page;
}

// Writes the current colours into the labels, the two fields and the snapshot switch, then
// repaints. Safe to repeat, and needed again whenever new labels have been made.
void FeedbackView::restyle() {
  const FeedbackStyle::Colors c = colors();
  for (const Styled& s : styled_) {
    if (!s.label) continue;
    // Each palette is copied, changed in a few roles and set back, so the other roles keep their
    // values.
    QPalette p = s.label->palette();
    p.setColor(QPalette::WindowText, s.secondary ? c.secondary : c.primary);
    s.label->setPalette(p);
  }
  for (QWidget* w : {static_cast<QWidget*>(message_), static_cast<QWidget*>(contact_)}) {
    if (!w) continue;
    QPalette p = w->palette();
    p.setColor(QPalette::Text, c.primary);
    p.setColor(QPalette::PlaceholderText, c.secondary);
    p.setColor(QPalette::Highlight, Feedback::accent());
    // The ink is derived from the accent, so selected text changes together with the ground it
    // stands on.
    p.setColor(QPalette::HighlightedText, Feedback::accentInk(Feedback::accent()));
    w->setPalette(p);
  }
  if (attach_) {
    // The snapshot switch is tinted with the accent: its mark and its focus ring.
    QPalette p = attach_->palette();
    p.setColor(QPalette::Text, Feedback::accent());
    p.setColor(QPalette::Highlight, Feedback::accent());
    p.setColor(QPalette::HighlightedText, Feedback::accentInk(Feedback::accent()));
    attach_->setPalette(p);
  }
  update();
  // Symbols and card borders take their colours from functions, so no palette change prompts them
  // to redraw. The search goes through all levels, which covers both pages.
  for (QWidget* w : findChildren<QWidget*>()) w->update();
}

void FeedbackView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const FeedbackStyle::Colors c = colors();
  p.fillRect(rect(), c.windowBackground);
  // After a send the form is hidden but send_ still exists, so without this return its bar would
  // show behind the thanks page.
  if (code_) return;
  // The footer's bar: a shade over the window background and a divider at half strength.
  if (send_) {
    const QWidget* footer = send_->parentWidget();
    // The footer sits inside the form, so its corner is mapped into the view's own coordinates
    // before painting.
    const QRect f(footer->mapTo(this, QPoint(0, 0)), footer->size());
    p.fillRect(f, alpha(c.controlBackground, 0.6));
    // One pixel along the bar's top edge, at 0.12 * 0.5 = 0.06 of the primary colour's own alpha.
    p.fillRect(QRect(f.left(), f.top(), f.width(), 1), alpha(c.primary, 0.12 * 0.5));
  }
}

// Only looks on: the event goes to the base class and is not swallowed, so the fields still handle
// their own focus changes.
bool FeedbackView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == message_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    messageFocused_ = event->type() == QEvent::FocusIn;
    if (messageCard_) messageCard_->update();
  }
  if (watched == contact_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    contactFocused_ = event->type() == QEvent::FocusIn;
    if (contactCard_) contactCard_->update();
  }
  return QWidget::eventFilter(watched, event);
}

bool FeedbackView::focusNextPrevChild(bool next) {
  // Send goes off while a send runs: Qt would hand its focus on down the Tab order, and a reader
  // would hear the header's Close on the way to the result. The focus rests instead, and comes back
  // to Send, which a reader still stands on, so the result is all it hears.
  if (send_ && send_->hasFocus() && !send_->isEnabled()) return false;
  return QWidget::focusNextPrevChild(next);
}

// Changes the texts, cards and reward line around the fields; what has been typed stays.
void FeedbackView::setIntent(FeedbackIntent intent) {
  intent_ = intent;
  refresh();
}

QString FeedbackView::message() const { return message_ ? message_->toPlainText() : QString(); }
QString FeedbackView::contact() const { return contact_ ? contact_->text() : QString(); }
bool FeedbackView::attachScreenshot() const {
  // Without a switch the default answers, which alone attaches nothing: submit() also asks for a
  // picture.
  return attach_ ? attach_->isChecked() : Feedback::snapshotAttachedByDefault;
}
bool FeedbackView::hasMessage() const { return !message().trimmed().isEmpty(); }
// Together with hintShown() this gives three states. Idle and empty: Send off, hint shown. Idle
// with text: Send on, no hint. Sending: Send off, no hint.
bool FeedbackView::sendEnabled() const { return !sending_ && hasMessage(); }
bool FeedbackView::hintShown() const { return !hasMessage() && !sending_; }
bool FeedbackView::rewardLineShown() const { return intent_ != FeedbackIntent::praise; }
QString FeedbackView::whatHappensNext() const { return whatHappensNext(intent_, contact()); }

// Brings the widgets in line with the view's state, whatever changed it. It can be called at any
// time after the form is built, and code that alters intent_, sending_, errorText_ or copiedCode_
// has to call it for the change to be seen.
void FeedbackView::refresh() {
  if (!code_) {
    // Checks exactly the card that carries the current intent's name and unchecks the others.
    for (IntentCard* card : cards_) card->setChecked(card->objectName() == objectNameFor(intent_));
    message_->setPlaceholderText(messagePlaceholder(intent_));
    contact_->setPlaceholderText(contactPlaceholder(intent_));
    rewardLine_->setVisible(rewardLineShown());
    // Read before setVisible() below, so that only a banner going from hidden to shown scrolls the
    // form; later refreshes leave the user's scroll position alone. isHidden() asks for the
    // banner's own flag, not whether the window is on screen.
    const bool reveal = errorText_ && errorBanner_->isHidden();
    errorBanner_->setVisible(errorText_.has_value());
    errorLabel_->setText(errorText_.value_or(QString()));
    // Comes after the text is set, so the layout measures the banner at its real height.
    if (reveal) revealError();
    send_->setEnabled(sendEnabled());
    send_->setBusy(sending_);
    const QString sendText = sending_ ? QStringLiteral("Sending…") : QStringLiteral("Send");
    send_->setText(sendText);
    send_->setAccessibleName(sendText);
    hint_->setText(sendHint(intent_));
    hint_->setAccessibleName(QStringLiteral("Send is unavailable. ") + sendHint(intent_));
    // Hidden but still holding its line, so the footer does not jump as the message fills.
    QSizePolicy keep = hint_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    hint_->setSizePolicy(keep);
    hint_->setVisible(hintShown());
  }
  // Outside the check above because the code button lives on the thanks page, when code_ is set.
  if (codeButton_) codeButton_->setCopied(copiedCode_);
  // Sent on each call, even if nothing differs. A slot on changed() must not lead back into
  // refresh(), or the two would call each other without end.
  emit changed();
}

void FeedbackView::revealError() {
  // The banner comes last, below the fold of a short window: once the form has made room for
  // it, it is scrolled into view.
  for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  scroll_->ensureWidgetVisible(errorBanner_, 0, 0);
}

// The guard turns away a message of blanks alone and a second submit while the first still runs.
void FeedbackView::submit() {
  if (!sendEnabled()) return;
  sending_ = true;
  // The old error goes before the new try, which hides the banner; if this try fails too,
  // refresh() sees it appear afresh and scrolls to it.
  errorText_.reset();
  refresh();
  // Copies taken now: what is typed while the send runs does not change what goes out.
  const QString message = this->message().trimmed();
  const QString contact = this->contact().trimmed();
  std::optional<QByteArray> shot;
  // Both are needed, a picture and a switch that is on; otherwise shot stays empty and runSend()
  // skips the upload.
  if (attachScreenshot() && screenshot_) shot = screenshot_;
  // The returned task is dropped. A QCoro task starts at once and runs on without its handle.
  runSend(QPointer<FeedbackView>(this), intent_, message, contact, shot);
}

// Holds the view only through a QPointer: a composer closed mid-send still finishes the send
// (and remembers the contact), but writes into no view that is gone.
QCoro::Task<> FeedbackView::runSend(QPointer<FeedbackView> view, FeedbackIntent intent, QString message,
                                    QString contact, std::optional<QByteArray> screenshot) {
  QString screenshotURL;
  std::optional<QString> screenshotError;
  if (screenshot) {
    const QByteArray bytes = *screenshot;
    const QString type = QStringLiteral("image/jpeg");
    // The upload comes first because the words carry its result, either the address or the reason
    // it failed. A failed picture does not hold the words back.
    const Feedback::UploadResult upload = co_await Feedback::uploadScreenshotResult(bytes, type);
    if (upload.ok()) screenshotURL = upload.url();
    else screenshotError = upload.error().summary();
  }
  const Feedback::SendOutcome outcome =
      co_await Feedback::sendOutcome(intent, message, contact, screenshotURL, screenshotError);
  std::optional<QString> note;
  if (outcome.kind == Feedback::SendOutcome::Kind::sent && screenshotError) note = snapshotNoteText();
  // Stands before the check on the view, so the contact is kept even if the composer was closed
  // meanwhile.
  if (outcome.kind == Feedback::SendOutcome::Kind::sent) Feedback::rememberContact(contact);
  if (!view) co_return;
  view->finishSend(outcome, note);
}

void FeedbackView::finishSend(const Feedback::SendOutcome& outcome, const std::optional<QString>& note) {
  sending_ = false;
  screenshotNote_ = note;
  switch (outcome.kind) {
    case Feedback::SendOutcome::Kind::sent: {
      // Stored before buildThanks(), which dereferences it. From here on refresh() no longer
      // touches the form.
      code_ = outcome.text;
      QWidget* thanks = buildThanks();
      // The new page's labels have no colours until this runs, so it comes before the page is
      // shown.
      restyle();
      faces_->addWidget(thanks);
      faces_->setCurrentWidget(thanks);
      sealShown_ = true;
      sealAnimation_ = new QVariantAnimation(this);
      sealAnimation_->setStartValue(0.0);
      sealAnimation_->setEndValue(1.0);
      sealAnimation_->setDuration(450);
      // OutBack overshoots: the progress goes a little past 1.0 before it settles there, so the
      // seal has to accept values above 1.
      sealAnimation_->setEasingCurve(QEasingCurve::OutBack);
      // The seal is the context object, so the lambda and its pointer are dropped if the seal goes
      // before the animation ends.
      connect(sealAnimation_, &QVariantAnimation::valueChanged, seal_,
              [seal = seal_](const QVariant& v) { seal->setProgress(v.toDouble()); });
      sealAnimation_->start();
      // The focus rested while Send was off: on the new face it goes to Done.
      if (window()->isActiveWindow() && !window()->focusWidget()) {
        if (auto* done = thanks->findChild<QWidget*>(QStringLiteral("done"))) done->setFocus(Qt::OtherFocusReason);
      }
      // The face the eye sees turn, read as it reads it.
      platform::Announcement::post(thanks, QStringLiteral("Thank you! Your ") + noun(intent_) +
                                               QStringLiteral(" is in. ") + *code_ + QStringLiteral(". ") +
                                               whatHappensNext());
      break;
    }
    // A refusal shows the text that came with the outcome; a failure gets this view's own wording.
    case Feedback::SendOutcome::Kind::refused: errorText_ = outcome.text; break;
    case Feedback::SendOutcome::Kind::failed: errorText_ = failureText(); break;
  }
  // Has to run before the focus is set below: it turns Send back on, and a disabled button takes
  // no focus.
  refresh();
  if (outcome.kind != Feedback::SendOutcome::Kind::sent) {
    // Send went off while it ran and the focus with it: back to Send, for another try, and the
    // banner the eye sees come is read out.
    if (window()->isActiveWindow()) {
      // Send stays off if the message was emptied while the send ran; the focus then goes to the
      // message, which has to be filled first.
      QWidget* back = send_->isEnabled() ? static_cast<QWidget*>(send_) : message_;
      back->setFocus(Qt::OtherFocusReason);
    }
    // Always set here, since both outcomes other than sent assign it above.
    platform::Announcement::post(this, *errorText_);
  }
}

void FeedbackView::copyCode(const QString& code) {
  QGuiApplication::clipboard()->setText(code);
  copiedCode_ = true;
  refresh();
  // The mark the eye sees turn, read out.
  platform::Announcement::post(this, QStringLiteral("Copied"));
  // Each click has its own timer: the first one to run out clears the mark.
  QTimer::singleShot(Feedback::timeouts().copiedMarkMs, Qt::PreciseTimer, this, [this] {
    copiedCode_ = false;
    refresh();
  });
}

void FeedbackView::focusMessage() {
  if (message_) message_->setFocus(Qt::OtherFocusReason);
}

// The host's callback, if given, decides what closing means; without one the window around the
// view is closed. Neither path cancels a send that is under way.
void FeedbackView::closeComposer() {
  if (onClose_) onClose_();
  else if (QWidget* w = window()) w->close();
}

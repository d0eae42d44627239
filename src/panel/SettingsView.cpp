/*
 * Builds the settings page as one scrolling column of cards and keeps it in step with the account,
 * notification and code-reading state it shows. The constructor makes the cards once; after that,
 * model signals call the rebuild methods, which clear a card's content or its status area and fill
 * it again from the model. Static functions turn state into titles and lines of text, and
 * statusBlock lays those lines out by position, so their order is a contract between them.
 * Rebuilding disturbs the focus order, so retab runs after rebuilds, queued where several may
 * answer one change.
 */
#include "panel/SettingsView.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "codes/SigninCodeWatcher.h"
#include "core/Format.h"
#include "panel/EmailCodesView.h"
#include "panel/SignInView.h"
#include "platform/Announcement.h"
#include "platform/Appearance.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/Workspace.h"
#include "system/AppPresencePicker.h"
#include "system/LoginItemGate.h"
#include "system/TouchDensity.h"
#include "ui/Containers.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"
#include "ui/Links.h"
#include "ui/Switch.h"

namespace {
using Status = AppModel::NotifyStatus;
// The width of one switch column. The column headings, the switch cells and the blank that stands
// in for a missing switch share it, which is what keeps the columns aligned.
constexpr int kCell = 84;

Text* rowTitle(const QString& s) { return new Text(s, Fonts::system(13, QFont::Medium), Color::aText); }
// Wrapped, so a long explanation makes its row taller instead of pushing the column wider.
Text* detail(const QString& s) {
  auto* t = new Text(s, Fonts::system(12), Color::aSecondary);
  t->setWrap(true);
  return t;
}

// One switch of What you hear about. With a finger in use the switch is the regular size and
// a tap anywhere in its 84-point cell flips it; with the pointer only the switch answers.
class NotifyCell : public QWidget {
 public:
  // The cell is the connection's context object, so the shared TouchDensity, which lives on after
  // the page, stops calling it once the cell is deleted.
  explicit NotifyCell(Switch* s) : switch_(s) {
    setFixedWidth(kCell);
    stack::h(this, 0)->addWidget(s, 0, Qt::AlignCenter);
    apply();
    QObject::connect(&TouchDensity::shared(), &TouchDensity::fingerChanged, this, [this] { apply(); });
  }

 protected:
  // Accepting the press makes Qt deliver the matching release to this cell. An ignored press goes
  // on to the parent widget, so with the pointer the cell behaves as empty space.
  void mousePressEvent(QMouseEvent* e) override {
    if (fingerMode() && e->button() == Qt::LeftButton) {
      pressed_ = true;
      e->accept();
      return;
    }
    e->ignore();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (!pressed_) {
      e->ignore();
      return;
    }
    pressed_ = false;
    // Finger mode is asked again because it can change between press and release. A finger that
    // slides out of the cell before lifting flips nothing, which leaves a way to back out of a
    // tap.
    if (fingerMode() && rect().contains(e->position().toPoint())) switch_->toggle();
  }

 private:
  // Runs once from the constructor and again at each finger change. The minimum height goes back
  // to 0 with the pointer, or the rows would stay as tall as finger targets.
  void apply() {
    switch_->setControlSize(fingerMode() ? Switch::Size::regular : Switch::Size::small);
    setMinimumHeight(fingerMode() ? TouchDensity::kTarget : 0);
  }
  Switch* switch_;
  bool pressed_ = false;
};

// A card's main switch with its title and detail; the title names the switch.
QWidget* toggleRow(const QString& title, const QString& text, Switch* s) {
  auto* row = new QWidget;
  auto* l = stack::h(row, 12);
  auto* label = new QWidget;
  auto* ll = stack::v(label, 3);
  ll->addWidget(rowTitle(title));
  ll->addWidget(detail(text));
  l->addWidget(label, 1);
  s->setAccessibleName(title);
  // A card's own switch is the regular size; only the grid of What you hear about is small.
  s->setControlSize(Switch::Size::regular);
  l->addWidget(s, 0, Qt::AlignTop);
  // With a finger, a tap on the text flips the switch, as the switch itself would.
  fingerTap(label, [sw = QPointer<Switch>(s)] {
    // The pointer turns null when the switch is deleted, so a tap that arrives while the row is
    // being torn down does nothing.
    if (sw) sw->toggle();
  });
  return row;
}

// The presence picker's colours for the appearance in force.
AppPresencePicker::Colors presenceColors() {
  return {Color::aGoldFill, Color::aText.withOpacity(0.06), QColor(Color::aOnGold), Color::aText.withOpacity(0.75),
          Color::aText};
}

QString databasePath(const QString& folder) { return folder + QStringLiteral("/chat.db"); }
}  // namespace

// One entry for each row of What you hear about, in page order. The key is both the row's object
// name and the type handed to setNotify, so changing it changes which preference is written. The
// last field says whether the kind has a notification switch: package_review has false and gets
// the email switch alone.
const std::vector<SettingsView::Kind>& SettingsView::kinds() {
  static const std::vector<Kind> k = {
      {"alert_fired", "An alert finds what you asked for", "A price drop, a restock, a change you care about.", true},
      {"page_trouble", "A page cannot be read for a day",
       "A store blocked the check or the page moved. Tidewick keeps retrying either way.", true},
      {"package_each", "Each package update", "Shipped, out for delivery, delivered.", true},
      {"package_review", "Morning package review", "One email with what arrived, what is coming and what is late.",
       false},
  };
  return k;
}

QString SettingsView::notificationsTitle(Status status) {
  switch (status) {
    case Status::Authorized: return QStringLiteral("Notifications are on");
    case Status::Denied: return QStringLiteral("Notifications are off for Tidewick");
    case Status::NotDetermined: return QStringLiteral("Turn on notifications");
  }
  // Reached only by a value outside the three named ones. The switch has no default label, so a
  // compiler that checks enum switches can point out a status added later.
  return QStringLiteral("Turn on notifications");
}

// An empty list means the card shows no status at all, which is the case while the switch is off.
// For needsFullDiskAccess the list is a heading followed by its explanation, and for granted the
// last line is the small note; statusBlock picks them by position, so a line added or moved here
// needs a change there.
QStringList SettingsView::deliveryLines(bool on, Access access, const std::optional<QString>& log,
                                        const QString& sourcesOrigin, const QString& host, const QString& folder) {
  if (!on) return {};
  switch (access) {
    case Access::granted:
      // The log, when there is one, replaces the general sentence about watching. An origin of
      // "built-in" gives "Matching the built-in list of carriers and stores."; any other origin
      // names the host instead, with "'s" after it.
      return {log.value_or(QStringLiteral("Watching for delivery texts. New ones are checked every 2 minutes.")),
              "Matching " +
                  (sourcesOrigin == QLatin1String("built-in") ? QStringLiteral("the built-in") : host + "'s") +
                  " list of carriers and stores."};
    case Access::needsFullDiskAccess:
      return {QStringLiteral("One step: Tidewick cannot read the Messages database."),
              "This account cannot read " + databasePath(folder) +
                  ", or the copy there is damaged. Give this account read access to the file, or put a good copy in "
                  "its place. Tidewick notices on its own."};
    case Access::noMessages:
      return {"There is no Messages database on this computer. Copy chat.db from a Mac's Messages folder into " +
              folder + " and texts appear here."};
  }
  return {};
}

QStringList SettingsView::codesLines(bool on, Access access, const std::optional<QString>& bridgeError,
                                     const QString& bridgeRemedy, bool connected, const QString& folder) {
  // Off wins over everything, a bridge error included: the card then says nothing about Ostrel.
  if (!on) return {};
  QStringList out;
  if (bridgeError)
    out << "Ostrel cannot reach Tidewick on this computer: " + *bridgeError + ". " +
               (bridgeRemedy.isEmpty() ? QStringLiteral("Quit and reopen Tidewick to try again.") : bridgeRemedy);
  switch (access) {
    case Access::granted:
      out << (connected
                  ? QStringLiteral("Ready. Ostrel Browser is connected, and new texts are read within 2 seconds.")
                  : QStringLiteral("Ready. Codes from the last 5 minutes are waiting for Ostrel Browser to open."));
      break;
    case Access::needsFullDiskAccess:
      out << QStringLiteral("One step: Tidewick cannot read sign-in codes from the Messages database.")
          << "This account cannot read " + databasePath(folder) +
                 ", or the copy there is damaged. Give this account read access to the file, or put a good copy in "
                 "its place. Tidewick notices on its own within 30 seconds.";
      break;
    case Access::noMessages:
      out << "There is no Messages database on this computer. Copy chat.db from a Mac's Messages folder into " +
                 folder + " and codes from your texts reach Ostrel.";
      break;
  }
  return out;
}

// The path of the running copy appears only when this is not a demo and the gate does not let this
// copy ask. A demo shows the ordinary caption whatever the gate says.
QString SettingsView::loginCaption(bool demo, bool mayAsk, const QString& bundlePath) {
  if (demo || mayAsk)
    return QStringLiteral("Tidewick starts quietly in the tray so notifications keep coming after a restart.");
  return "Only the installed Tidewick asks the desktop about its login item; this copy runs from " + bundlePath + ".";
}

// Static and given the model, so button handlers and timers can call it without a page. A demo
// still gets messagesChanged, but its code watcher is left alone.
void SettingsView::recheck(CodesModel& codes) {
  codes.messagesChanged();
  if (!codes.demo()) codes.codeWatcher().recheck();
}

// Queues kPollChecks separate timers at once, at even steps: with everyMs at 1000 they fire after
// 1000, 2000, 3000 ms and so on. They belong to the model, not to the page, so they go on when
// Settings closes and are dropped if the model is destroyed. A second call adds a second set
// beside the first.
void SettingsView::pollAccess(CodesModel& codes, int everyMs) {
  CodesModel* m = &codes;
  for (int i = 1; i <= kPollChecks; ++i)
    QTimer::singleShot(everyMs * i, m, [m] {
      // Access is read when the timer fires, so once it is granted the remaining timers pass
      // without work.
      if (m->messagesAccess() != Access::granted) recheck(*m);
    });
}

// --- the page ------------------------------------------------------------------------------------

SettingsView::SettingsView(AppModel& model, TouchDensity& touch, Outside outside, QWidget* parent)
    : QScrollArea(parent),
      model_(model),
      codes_(model.codes()),
      loginItem_(model.loginItem()),
      touch_(touch),
      outside_(std::move(outside)) {
  followAppearance();
  setObjectName(QStringLiteral("settings"));
  auto* body = stack::scroll(this);
  auto* row = stack::h(body, 0);
  auto* columnBox = new QWidget;
  // The column grows with the page up to kColumnWidth; beyond that the stretch after it takes the
  // spare width, and the cards stay at the leading edge.
  columnBox->setMaximumWidth(kColumnWidth);
  column_ = stack::v(columnBox, 16, stack::pad(24));
  column_->setAlignment(Qt::AlignTop);
  row->addWidget(columnBox, 1, Qt::AlignTop);
  row->addStretch(0);

  column_->addWidget(new PageHeader(QStringLiteral("Settings"), "Tidewick " + AppInfo::version() + " (" +
                                                                    AppInfo::build() + ") by Quorvane Studios"));
  // This layout is added before the first card so that the notes appear between the page header
  // and Account. It stays empty, with no margins of its own, until rebuildUnreadable finds
  // something to say.
  unreadable_ = new QVBoxLayout;
  unreadable_->setContentsMargins(0, 0, 0, 0);
  column_->addLayout(unreadable_);
  // The page keeps the content layouts of these three cards because their rebuilds replace
  // everything inside, header included. That is why each of those rebuilds adds its SectionHeader
  // again.
  account_ = makeCard(QStringLiteral("Account"))->content();
  notifications_ = makeCard(QStringLiteral("Notifications"))->content();
  hearCard_ = makeCard(QStringLiteral("What you hear about"));
  hear_ = hearCard_->content();

  Card* messages = makeCard(QStringLiteral("Delivery texts"));
  messagesSwitch_ = new Switch;
  messages->add(toggleRow(QStringLiteral("Read delivery texts from Messages"),
                          QStringLiteral("Tidewick reads new texts from carriers and stores, such as UPS, FedEx or "
                                         "Amazon, and adds those packages for you. Only order and delivery texts from "
                                         "businesses are sent to your Tidewick account (the sender, the words and the "
                                         "time); texts from people and group chats are skipped on this computer. It "
                                         "starts with the last two days."),
                          messagesSwitch_));
  // Only this inner layout is cleared by rebuildMessages. The switch sits outside it, so a rebuild
  // set off by flipping the switch does not delete the switch while its own signal is still being
  // handled.
  messagesStatus_ = new QVBoxLayout;
  messagesStatus_->setContentsMargins(0, 0, 0, 0);
  messages->content()->addLayout(messagesStatus_);
  connect(messagesSwitch_, &Switch::toggled, this, [this](bool on) {
    // A named object, so it lives until the handler returns and the change below is made within
    // its lifetime. Written as an unnamed temporary it would be gone before setMessagesOn ran.
    const platform::Defaults::UsersChange mine;
    codes_.setMessagesOn(on);
    // The notes are focus stops and are made anew here, so the Tab order has to be set again
    // straight after.
    rebuildUnreadable();
    retab();
  });

  Card* codes = makeCard(QStringLiteral("Sign-in codes"));
  codesSwitch_ = new Switch;
  codes->add(toggleRow(QStringLiteral("Sign-in codes for Ostrel"),
                       QStringLiteral("When a text brings a sign-in code, such as G-482913 from Google, Tidewick hands "
                                      "it to Ostrel Browser on this computer and a Fill code button appears on the "
                                      "code field. Ostrel receives the code and the service's name, nothing else from "
                                      "the text. Tidewick keeps each code in memory for 10 minutes and does not send "
                                      "codes to your Tidewick account."),
                       codesSwitch_));
  codesStatus_ = new QVBoxLayout;
  codesStatus_->setContentsMargins(0, 0, 0, 0);
  codes->content()->addLayout(codesStatus_);
  connect(codesSwitch_, &Switch::toggled, this, [this](bool on) {
    const platform::Defaults::UsersChange mine;
    // Both rebuilds below come after the setting is changed, so what they show already takes the
    // outcome of this call into account.
    codes_.setCodesOn(on);
    rebuildUnreadable();
    retab();
  });
  codes->add(new EmailCodesView(codes_, outside_.readTokens));

  // Two cards depend on being signed in: Account swaps its row for the sign-in view, and What you
  // hear about is hidden.
  connect(&model_, &AppModel::signedInChanged, this, [this] {
    rebuildAccount();
    rebuildHearAbout();
  });
  connect(&model_, &AppModel::emailChanged, this, &SettingsView::rebuildAccount);
  connect(&model_, &AppModel::notifyStatusChanged, this, &SettingsView::rebuildNotifications);
  // A changed preference only sets the existing switches again. A rebuild would delete the switch
  // the user has just flipped and lose the keyboard focus on it.
  connect(&model_, &AppModel::notifyChanged, this, &SettingsView::syncHearAbout);
  // Each of these signals stands for something rebuildMessages reads. The access signal is in the
  // next list too, because both cards describe the same Messages database.
  for (auto sig : {&CodesModel::messagesOnChanged, &CodesModel::messagesAccessChanged, &CodesModel::messagesLogChanged,
                   &CodesModel::sourcesChanged, &CodesModel::unsavedChanged})
    connect(&codes_, sig, this, &SettingsView::rebuildMessages);
  for (auto sig :
       {&CodesModel::codesOnChanged, &CodesModel::messagesAccessChanged, &CodesModel::codesBridgeErrorChanged,
        &CodesModel::ostrelConnectedChanged, &CodesModel::unsavedChanged})
    connect(&codes_, sig, this, &SettingsView::rebuildCodes);
  // A settings file fixed or broken by hand: the note follows, in its place in the Tab order.
  connect(&platform::DefaultsNews::shared(), &platform::DefaultsNews::reread, this, [this] {
    rebuildUnreadable();
    retab();
  });
  // The signals above report only later changes, so each part is filled once by hand. buildGeneral
  // comes last because makeCard appends to the column, which puts General at the bottom.
  rebuildUnreadable();
  rebuildAccount();
  rebuildNotifications();
  rebuildHearAbout();
  rebuildMessages();
  rebuildCodes();
  buildGeneral();
  // After every rebuild, the sign-in view's own included: queued, so all of one change's
  // rebuilds are done.
  for (auto sig : {&AppModel::signedInChanged, &AppModel::emailChanged, &AppModel::notifyStatusChanged,
                   &AppModel::signInChanged, &AppModel::quorvaneReadyChanged})
    connect(&model_, sig, this, &SettingsView::retab, Qt::QueuedConnection);
  for (auto sig : {&CodesModel::messagesOnChanged, &CodesModel::messagesAccessChanged, &CodesModel::messagesLogChanged,
                   &CodesModel::sourcesChanged, &CodesModel::codesOnChanged, &CodesModel::codesBridgeErrorChanged,
                   &CodesModel::ostrelConnectedChanged, &CodesModel::mailStateChanged})
    connect(&codes_, sig, this, &SettingsView::retab, Qt::QueuedConnection);
  retab();
}

// Appends the card to the column, so the order of calls is the order on the page. The title also
// becomes the object name that card() searches for, so it has to be unique and has to match the
// text used there.
Card* SettingsView::makeCard(const QString& title) {
  auto* c = new Card;
  c->setObjectName(title);
  c->add(new SectionHeader(title));
  column_->addWidget(c);
  cards_.push_back(c);
  return c;
}

// Compares whole titles and returns the first match, or null when there is none.
Card* SettingsView::card(const QString& title) const {
  for (Card* c : cards_)
    if (c->objectName() == title) return c;
  return nullptr;
}

void SettingsView::showEvent(QShowEvent* e) {
  QScrollArea::showEvent(e);
  // A file fixed by hand meanwhile reads again here.
  const QStringList notes = rebuildUnreadable();
  retab();
  // Why the switches below may not show what the file says, heard as the page opens, once.
  if (!notes.isEmpty()) platform::Announcement::post(this, notes.join(u' '));
  // These may have changed while the page was hidden: the notification service, the Messages
  // database and the login item. They are looked at on each showing, so the page does not keep
  // what it read when it was built.
  model_.refreshNotificationStatus();
  recheck(codes_);
  syncLoginItem();
}

void SettingsView::retab() {
  // Rebuilt cards come last in the window's focus order, which is the order widgets were made
  // in: Tab follows the page from top to bottom again.
  const std::vector<QWidget*> stops = tabStopsInLayoutOrder(widget(), true);
  // Links neighbours in pairs: stops A, B and C give A to B, then B to C. Starting at 1 means that
  // no stops, or a single one, need no special case.
  for (size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

// Replaces the old notes and returns the new texts, so that showEvent can announce them. The other
// callers ignore the result and only refresh what is on screen.
QStringList SettingsView::rebuildUnreadable() {
  stack::clear(unreadable_);
  QStringList notes;
  for (const platform::Defaults* store : platform::Defaults::unreadableSuites()) {
    const std::optional<QString> note = store->unreadableNote();
    // A store can be listed and still have no note; it then adds neither a text nor an
    // announcement.
    if (!note) continue;
    notes << *note;
    auto* t = new Text(*note, Fonts::system(12), Color::aError);
    t->setObjectName(QStringLiteral("unreadableSettings"));
    t->setWrap(true);
    // The keyboard stops at it and a reader reads it as the focus lands: it is why every
    // switch below shows what Tidewick starts with.
    t->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    t->setFocusPolicy(Qt::StrongFocus);
    t->setAccessibleName(*note);
    unreadable_->addWidget(t);
  }
  return notes;
}

void SettingsView::rebuildAccount() {
  // A focus in the card (on Sign out) goes on into what takes the card's place.
  QWidget* accountCard = card(QStringLiteral("Account"));
  // The swap has to be made before the old content is retired, and the new content goes in between
  // retireAll and place.
  ContentSwap swap(accountCard);
  swap.retireAll(account_);
  // A guard, because the signed-out branch returns early: place then runs on both paths, after the
  // new widgets are in the layout. It is declared after swap, so it runs while swap still exists.
  auto place = qScopeGuard([&] { swap.place(accountCard); });
  // The header stays; everything after it is the account row or the sign-in view.
  account_->addWidget(new SectionHeader(QStringLiteral("Account")));
  if (!model_.signedIn()) {
    // At its own height, never less: the page scrolls instead.
    auto* signIn = new SignInView(model_);
    connect(signIn, &SignInView::rebuilt, this, &SettingsView::retab, Qt::QueuedConnection);
    account_->addWidget(signIn);
    return;
  }
  auto* row = new QWidget;
  auto* l = stack::h(row, 8);
  auto* who = new QWidget;
  auto* wl = stack::v(who, 2);
  // The address can be empty while signed in; the row then reads "Signed in" until emailChanged
  // rebuilds the card.
  auto* email = rowTitle(model_.email().isEmpty() ? QStringLiteral("Signed in") : model_.email());
  email->setObjectName(QStringLiteral("email"));
  // Cutting in the middle keeps both the start of the address and its domain readable in a narrow
  // window.
  email->setElide(Qt::ElideMiddle);
  wl->addWidget(email);
  wl->addWidget(detail("Your alerts and packages sync with " + model_.host() + "."));
  l->addWidget(who, 1);
  auto* open =
      new Pill("Open " + model_.host(), false, [] { Links::open(Links::webOrigin() + QStringLiteral("/app/")); });
  open->setObjectName(QStringLiteral("openWeb"));
  l->addWidget(open, 0, Qt::AlignVCenter);
  AppModel* m = &model_;
  // No message shows after it; a screen reader alone is told, beside the page that stays.
  auto* out = new Pill(QStringLiteral("Sign out"), false, [m, this] {
    m->signOut(std::nullopt);
    platform::Announcement::post(this, QStringLiteral("Signed out"));
  });
  out->setObjectName(QStringLiteral("signOut"));
  l->addWidget(out, 0, Qt::AlignVCenter);
  account_->addWidget(row);
}

void SettingsView::rebuildNotifications() {
  stack::clear(notifications_);
  notifications_->addWidget(new SectionHeader(QStringLiteral("Notifications")));
  const Status status = model_.notifyStatus();
  auto* row = new QWidget;
  auto* l = stack::h(row, 8);
  auto* texts = new QWidget;
  auto* tl = stack::v(texts, 3);
  auto* title = rowTitle(notificationsTitle(status));
  title->setObjectName(QStringLiteral("notificationsTitle"));
  tl->addWidget(title);
  tl->addWidget(
      detail(QStringLiteral("Tidewick checks for fired alerts every 5 minutes and when this computer wakes, "
                            "and shows each one as a silent notification.")));
  // A desktop has no permission to grant: off means no notification service answers.
  if (status == Status::Denied)
    tl->addWidget(
        detail(QStringLiteral("No notification service answers on this desktop, so Tidewick cannot show "
                              "notifications. Start your desktop's notification service; Tidewick looks "
                              "again each time Settings opens.")));
  l->addWidget(texts, 1, Qt::AlignTop);
  // Only the undetermined state has a button, since there is something to ask for. Denied explains
  // itself in the text above, and Authorized needs neither.
  if (status == Status::NotDetermined) {
    AppModel* m = &model_;
    auto* on = new Pill(QStringLiteral("Turn on"), true, [m] { m->requestNotifications(); });
    on->setObjectName(QStringLiteral("turnOn"));
    l->addWidget(on, 0, Qt::AlignTop);
  }
  notifications_->addWidget(row);
}

void SettingsView::rebuildHearAbout() {
  // Signed out, the whole card is hidden, and the return below leaves it with nothing but its
  // header.
  hearCard_->setVisible(model_.signedIn());
  stack::clear(hear_);
  // Emptied together with the widgets it refers to, so that syncHearAbout goes through the new
  // grid only.
  notifySwitches_.clear();
  hear_->addWidget(new SectionHeader(QStringLiteral("What you hear about")));
  if (!model_.signedIn()) return;
  auto* head = new QWidget;
  auto* hl = stack::h(head, 0);
  // Pushes the headings to the trailing edge, where they take 2 x 84 = 168 points, the same as the
  // two cells that end each row below.
  hl->addStretch(1);
  for (const char* name : {"Email", "Notification"}) {
    auto* t = new Text(QString::fromLatin1(name), Fonts::system(11, QFont::DemiBold), Color::aSecondary);
    t->setAlignment(Qt::AlignHCenter);
    t->setFixedWidth(kCell);
    hl->addWidget(t);
  }
  hear_->addWidget(head);
  for (const Kind& k : kinds()) {
    hear_->addWidget(new Hairline);
    auto* row = new QWidget;
    row->setObjectName(k.key);
    auto* l = stack::h(row, 0, {0, 2, 0, 2});
    auto* texts = new QWidget;
    auto* tl = stack::v(texts, 2);
    tl->addWidget(rowTitle(k.title));
    tl->addWidget(detail(k.detail));
    l->addWidget(texts, 1, Qt::AlignVCenter);
    l->addSpacing(12);
    for (const QString& channel : {QStringLiteral("email"), QStringLiteral("push")}) {
      if (channel == QLatin1String("push") && !k.push) {
        // Without this blank cell the email switch of package_review would move 84 points along
        // and stand under "Notification".
        auto* empty = new QWidget;
        empty->setFixedWidth(kCell);
        l->addWidget(empty);
        continue;
      }
      auto* s = new Switch(Color::aGold);
      // Gives names such as "alert_fired:push", so each switch can be found by kind and channel.
      s->setObjectName(k.key + u':' + channel);
      s->setAccessibleName(
          k.title + (channel == QLatin1String("email") ? QStringLiteral(": email") : QStringLiteral(": notification")));
      // The key and the channel are copied into the handler. The channel in particular refers to a
      // list that is gone when the loop ends, long before anyone flips the switch.
      connect(s, &Switch::toggled, this,
              [this, type = k.key, channel](bool on) { model_.setNotify(type, channel, on); });
      notifySwitches_.push_back({s, {k.key, channel}});
      l->addWidget(new NotifyCell(s), 0, Qt::AlignVCenter);
    }
    hear_->addWidget(row);
  }
  // The new switches know nothing of the saved preferences; this gives them their state from the
  // model.
  syncHearAbout();
}

// A kind or channel absent from the matrix counts as off, so a partly filled matrix still sets
// each switch in the grid.
void SettingsView::syncHearAbout() {
  const AppModel::NotifyMatrix notify = model_.notify();
  for (const auto& [s, cell] : notifySwitches_)
    if (s) s->setOn(notify.value(cell.first).value(cell.second, false));
}

QWidget* SettingsView::statusBlock(const QStringList& lines, bool codes, Access access, bool error) {
  auto* box = new QWidget;
  auto* l = stack::v(box, 6);
  int i = 0;
  if (error) {
    auto* t = new Text(lines[i++], Fonts::system(12), Color::aError);
    t->setObjectName(QStringLiteral("bridgeError"));
    t->setWrap(true);
    l->addWidget(t);
  }
  if (access == Access::needsFullDiskAccess) {
    auto* block = new QWidget;
    block->setObjectName(QStringLiteral("unreadable"));
    auto* bl = stack::v(block, 6);
    auto* first = new Text(lines[i++], Fonts::system(12, QFont::Medium), Color::aText);
    first->setWrap(true);
    bl->addWidget(first);
    bl->addWidget(detail(lines[i++]));
    auto* pills = new QWidget;
    auto* pl = stack::h(pills, 8);
    // The handlers hold the model and not the page or this block, both of which may be replaced
    // while the checks started by pollAccess are still to come.
    CodesModel* m = &codes_;
    auto* open = new Pill(QStringLiteral("Open Messages Folder"), true, [m, openFolder = outside_.openFolder] {
      const QString path = platform::Paths::messagesFolder();
      const QUrl folder = QUrl::fromLocalFile(path);
      if (openFolder) openFolder(folder);
      else {
        // No file manager took it, at once or once asked: beside the button, where to go instead.
        const auto failed = Links::sayingCannotOpen(
            nullptr, QStringLiteral("The folder could not open. Open %1 in your file manager.").arg(path));
        // A refusal at once comes back as false and is reported here; one that comes later reaches
        // the same callback through open.
        if (!platform::Workspace::open(folder, {QStringLiteral("file")}, failed)) failed();
      }
      // Runs whether or not the folder opened, since the user may put the file right by another
      // route.
      pollAccess(*m);
    });
    open->setObjectName(QStringLiteral("openFolder"));
    auto* again = new Pill(QStringLiteral("Check again"), false, [m] { recheck(*m); });
    again->setObjectName(QStringLiteral("checkAgain"));
    pl->addWidget(open);
    pl->addWidget(again);
    pl->addStretch(1);
    bl->addWidget(pills);
    l->addWidget(block);
    return box;
  }
  for (; i < lines.size(); ++i) {
    // Picks out the closing "Matching ..." line of Delivery texts for the smaller, fainter style:
    // of its two lines, the one at index 1. The sign-in codes card has no such note, so its lines
    // all look alike.
    const bool note = !codes && access == Access::granted && i == lines.size() - 1;
    auto* t = new Text(lines[i], Fonts::system(note ? 11 : 12), note ? Color::aMeta : Color::aSecondary);
    t->setWrap(true);
    l->addWidget(t);
  }
  return box;
}

void SettingsView::rebuildMessages() {
  if (messagesSwitch_) messagesSwitch_->setOn(codes_.messagesOn());
  stack::clear(messagesStatus_);
  // Comes before the early return below, so a setting that could not be saved is reported even
  // when the switch is off and there are no status lines.
  addUnsaved(messagesStatus_, Settings::readMessages.key());
  const QStringList lines = deliveryLines(codes_.messagesOn(), codes_.messagesAccess(), codes_.messagesLog(),
                                          codes_.sources().origin, model_.host(), platform::Paths::messagesFolder());
  if (lines.isEmpty()) return;
  messagesStatus_->addWidget(statusBlock(lines, false, codes_.messagesAccess(), false));
}

void SettingsView::rebuildCodes() {
  if (codesSwitch_) codesSwitch_->setOn(codes_.codesOn());
  stack::clear(codesStatus_);
  addUnsaved(codesStatus_, Settings::ostrelCodes.key());
  const QStringList lines =
      codesLines(codes_.codesOn(), codes_.messagesAccess(), codes_.codesBridgeError(), codes_.codesBridgeRemedy(),
                 codes_.ostrelConnected(), platform::Paths::messagesFolder());
  if (lines.isEmpty()) return;
  codesStatus_->addWidget(statusBlock(lines, true, codes_.messagesAccess(), codes_.codesBridgeError().has_value()));
}

// Adds at most one text for the given setting and nothing when the model has none. It only
// appends, so the caller clears the layout first, or old messages would pile up.
void SettingsView::addUnsaved(QVBoxLayout* under, const QString& key) {
  const std::optional<QString> text = codes_.unsaved(key);
  if (!text) return;
  auto* t = new Text(*text, Fonts::system(12), Color::aError);
  t->setObjectName(QStringLiteral("unsaved"));
  t->setWrap(true);
  under->addWidget(t);
}

void SettingsView::buildGeneral() {
  Card* general = makeCard(QStringLiteral("General"));
  // Built once and never cleared, unlike the cards above, so later changes reach this card through
  // the connections made here.
  presencePicker_ = new AppPresencePicker(AppPresence::shared(), QStringLiteral("Show in"), presenceColors(), true);
  presencePicker_->setObjectName(QStringLiteral("presencePicker"));
  // The picker is handed finished colours, so it needs a new set at each change of appearance. As
  // the context object it also ends the connection when it is deleted.
  connect(&platform::Appearance::shared(), &platform::Appearance::changed, presencePicker_,
          [p = presencePicker_] { p->setColors(presenceColors()); });
  general->add(presencePicker_);
  general->add(new Hairline);

  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("openAtLogin"));
  auto* l = stack::h(row, 12);
  auto* label = new QWidget;
  auto* ll = stack::v(label, 3);
  ll->addWidget(rowTitle(QStringLiteral("Open at login")));
  // Worked out once, as the card is built; syncLoginItem updates the switch but not this caption.
  auto* caption = detail(loginCaption(model_.demo(), LoginItemGate::mayAsk(), platform::Bundle::path()));
  caption->setObjectName(QStringLiteral("loginCaption"));
  ll->addWidget(caption);
  l->addWidget(label, 1);
  loginSwitch_ = new Switch;
  loginSwitch_->setObjectName(QStringLiteral("loginSwitch"));
  loginSwitch_->setAccessibleName(QStringLiteral("Open at login"));
  loginSwitch_->setControlSize(Switch::Size::regular);
  l->addWidget(loginSwitch_, 0, Qt::AlignTop);
  general->add(row);
  // Whatever the desktop answered, the switch then shows the item as it is, without sending
  // that value back: a refused "on" never turns into an "off".
  connect(loginSwitch_, &Switch::toggled, this, [this](bool on) {
    loginItem_.set(on);
    syncLoginItem();
  });
  // Covers changes that did not start with this switch, so the page follows the login item while
  // it stays open.
  connect(&loginItem_, &LoginItemModel::changed, this, &SettingsView::syncLoginItem);
  syncLoginItem();
}

void SettingsView::syncLoginItem() {
  if (loginSwitch_) loginSwitch_->setOn(loginItem_.on());
}

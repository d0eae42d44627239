/*
 * Builds the help menu, the Software Update submenu and a settings pane over the same stored
 * update preferences. A menu item carries the name of a slot, and choosing it calls that slot on
 * the one shared controller, which changes a preference, starts a check or opens an address. The
 * preferences hold the truth: the submenu reads its switches again before it opens, and the pane
 * reads its boxes again after each change. Status text arrives through the engine's hook, which
 * the controller chains onto when it is first made, and is shown on the main thread.
 */
#include "updater/KXUpdateMenu.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/Defaults.h"
#include "platform/Workspace.h"
#include "updater/KXUpdate.h"

namespace {
const QChar kEllipsis(0x2026);

// The new value is stored before the policy change is announced, so whatever reacts to it reads
// the new value.
void flip(const platform::Setting<bool>& setting) {
  setting.set(!setting.coerced());
  KXUpdate::onPolicyChange();
}

bool hasHelpBook() { return KXUpdate::runningInfo().contains(QStringLiteral("CFBundleHelpBookName")); }

// Text that does not parse strictly, or has no scheme, is dropped without a message; a bare host
// name therefore opens nothing.
void openAddress(const std::optional<QString>& address, const QStringList& schemes = {}) {
  if (!address) return;
  const QUrl url(*address, QUrl::StrictMode);
  if (url.isValid() && !url.scheme().isEmpty()) platform::Workspace::open(url, schemes);
}

// Adds a separator unless the menu is empty or already ends with one.
void gap(QMenu* menu) {
  const QList<QAction*> actions = menu->actions();
  if (!actions.isEmpty() && !actions.last()->isSeparator()) menu->addSeparator();
}

// The action text does two jobs: as data it lets the menu refresh find the switches, and as a
// method name it picks the slot to invoke. It must match a slot of KXMenuController exactly, since
// a misspelling only shows at run time. The lambda keeps the pointer and not a copy, so pass a
// string literal.
QAction* item(QMenu* menu, const QString& title, const char* action) {
  QAction* a = menu->addAction(title);
  a->setData(QString::fromLatin1(action));
  QObject::connect(a, &QAction::triggered, &KXMenuController::shared(),
                   [action] { QMetaObject::invokeMethod(&KXMenuController::shared(), action); });
  return a;
}
}  // namespace

KXMenuController& KXMenuController::shared() {
  static KXMenuController* c = new KXMenuController;
  return *c;
}

KXMenuController::KXMenuController() {
  // Joins the status hook: the earlier handler first, then the status item's title.
  QPointer<KXMenuController> self(this);
  // The handler in place at this moment is kept and called first. One assigned to the hook later
  // without chaining would cut off the menu title.
  auto previous = KXUpdate::engine().hooks.onStatus;
  KXUpdate::engine().hooks.onStatus = [previous, self](const QString& text) {
    if (previous) previous(text);
    KXUpdate::onMain([self, text] {
      // Both pointers are tested when the block runs, because the menu that owned the item may
      // have been destroyed since the report.
      if (self && self->statusMenuItem)
        self->statusMenuItem->setText(QStringLiteral("Updates: on ") + QChar(0x00B7) + " " + text);
    });
  };
}

bool KXMenuController::buildUpdates() {
  const KXUpdate::Config& config = KXUpdate::engine().config;
  return !config.appKey.isEmpty() && !config.pinnedKeys.isEmpty() &&
         config.feedBase.startsWith(QLatin1String("https://"));
}

QString KXMenuController::statusLine() {
  if (!buildUpdates()) return QStringLiteral("Updates: off in this build");
  std::optional<QString> pending;
  {
    // The lock covers only the copy of the pending version; the text is built and the preference
    // read after it is released.
    KXUpdate::Engine& e = KXUpdate::engine();
    QMutexLocker lock(&e.stateLock);
    pending = e.state.pendingVersion;
  }
  if (pending) return QStringLiteral("Update v%1 ready: choose Check for Updates to install").arg(*pending);
  const platform::Defaults& d = KXUpdate::defaults();
  if (!KXUpdate::Prefs::autoCheck.coerced(d)) return QStringLiteral("Updates: manual (auto-check off)");
  return QStringLiteral("Updates: automatic");
}

// These names must stay in step with the slots, the rows of updateSubmenu and switchState. A
// switch left out here would not be read again when its menu opens.
bool KXMenuController::isSwitchAction(const QString& name) {
  return name == QLatin1String("updToggleMaster") || name == QLatin1String("updToggleCheck") ||
         name == QLatin1String("updToggleDownload") || name == QLatin1String("updToggleInstall") ||
         name == QLatin1String("updToggleSilent");
}

void KXMenuController::checkNow() { KXUpdate::checkNow(true); }
void KXMenuController::updToggleMaster() { KXUpdate::setFullyAutomatic(!KXUpdate::fullyAutomatic()); }
void KXMenuController::updToggleCheck() { flip(KXUpdate::Prefs::autoCheck); }
void KXMenuController::updToggleDownload() { flip(KXUpdate::Prefs::autoDownload); }
void KXMenuController::updToggleInstall() { flip(KXUpdate::Prefs::autoInstall); }
void KXMenuController::updToggleSilent() { flip(KXUpdate::Prefs::silentWhenActive); }

void KXMenuController::openHelp() {
  // No help-book viewer exists here: the website stands in for it.
  openAddress(websiteURL);
}

void KXMenuController::openReleaseNotes() { openAddress(releaseNotesURL); }
void KXMenuController::openWebsite() { openAddress(websiteURL); }

void KXMenuController::contactSupport() {
  if (!supportEmail) return;
  const KXUpdate::Version v = KXUpdate::currentVersion();
  // The three-value form of arg fills all places in one pass, so a percent sign in the application
  // name is not taken for a place marker.
  const QString subject = QStringLiteral("%1 support (v%2 (%3))").arg(appName, v.version, QString::number(v.build));
  // Encoding keeps the name from breaking the address: a raw "&" would end the subject early. "App
  // support (v1.2 (34))" becomes "App%20support%20%28v1.2%20%2834%29%29".
  const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(subject));
  openAddress("mailto:" + *supportEmail + "?subject=" + encoded, {QStringLiteral("mailto")});
}

void KXMenuController::menuNeedsUpdate(QMenu* menu) {
  // The title is the only test, so it must equal the one updateSubmenu gives its menu.
  if (!menu || menu->title() != QLatin1String("Software Update")) return;
  for (QAction* a : menu->actions()) {
    const QString name = a->data().toString();
    // Setting the check emits toggled but not triggered, so reading a switch again does not run
    // its slot and flip the preference. Separators carry no data and are passed over.
    if (isSwitchAction(name)) a->setChecked(KXStandard::switchState(name));
  }
}

namespace KXStandard {

bool switchState(const QString& action) {
  if (action == QLatin1String("updToggleMaster")) return KXUpdate::fullyAutomatic();
  if (action == QLatin1String("updToggleCheck")) return KXUpdate::Prefs::autoCheck.coerced();
  if (action == QLatin1String("updToggleDownload")) return KXUpdate::Prefs::autoDownload.coerced();
  if (action == QLatin1String("updToggleInstall")) return KXUpdate::Prefs::autoInstall.coerced();
  if (action == QLatin1String("updToggleSilent")) return KXUpdate::Prefs::silentWhenActive.coerced();
  return false;
}

void appendUpdateItems(QMenu* menu) {
  if (KXMenuController::buildUpdates()) item(menu, QStringLiteral("Check for Updates") + kEllipsis, "checkNow");
  QAction* status = menu->addAction(KXMenuController::statusLine());
  // The line is for reading only. Its text is taken at build time and then changes only through
  // status reports, as the refresh before opening touches switches alone.
  status->setEnabled(false);
  KXMenuController::shared().statusMenuItem = status;
}

// The slots take no arguments, so the addresses are left on the shared controller. The latest call
// that gives an address wins, and a call without one leaves the earlier value. The menu has no
// parent: the caller owns it.
QMenu* helpMenu(const QString& appName, const std::optional<QString>& website,
                const std::optional<QString>& supportEmail, const std::optional<QString>& releaseNotes) {
  KXMenuController& c = KXMenuController::shared();
  auto* menu = new QMenu(QStringLiteral("Help"));
  if (website || hasHelpBook()) item(menu, appName + " Help", "openHelp");
  if (releaseNotes) {
    c.releaseNotesURL = releaseNotes;
    item(menu, QStringLiteral("What's New"), "openReleaseNotes");
  }
  // With only a support address given, the menu is still empty here and gets no separator; the
  // later call adds one after "Contact Support". With only release notes, this call adds one and
  // the later call adds none.
  gap(menu);
  if (website) {
    c.websiteURL = website;
    item(menu, appName + " Website", "openWebsite");
  }
  if (supportEmail) {
    c.supportEmail = supportEmail;
    c.appName = appName;
    item(menu, QStringLiteral("Contact Support") + kEllipsis, "contactSupport");
  }
  gap(menu);
  appendUpdateItems(menu);
  return menu;
}

QAction* updateSubmenu(const QString& appName, QObject* parent) {
  auto* action = new QAction(QStringLiteral("Software Update"), parent);
  auto* menu = new QMenu(QStringLiteral("Software Update"));
  // An action does not own the menu set on it, and this menu has no parent, so its deletion is
  // tied to the end of the action.
  QObject::connect(action, &QObject::destroyed, menu, &QObject::deleteLater);
  // A row without an action name stands for a separator.
  const std::pair<QString, const char*> rows[] = {
      {"Automatically keep " + appName + " up to date", "updToggleMaster"},
      {QString(), nullptr},
      {QStringLiteral("Automatically check for updates"), "updToggleCheck"},
      {QStringLiteral("Automatically download updates"), "updToggleDownload"},
      {QStringLiteral("Automatically install updates"), "updToggleInstall"},
      {"Install updates silently, even while I'm using " + appName, "updToggleSilent"},
  };
  for (const auto& [title, name] : rows) {
    if (!name) {
      menu->addSeparator();
      continue;
    }
    QAction* a = item(menu, title, name);
    a->setCheckable(true);
    a->setChecked(switchState(QString::fromLatin1(name)));
  }
  QObject::connect(menu, &QMenu::aboutToShow, &KXMenuController::shared(),
                   [menu] { KXMenuController::shared().menuNeedsUpdate(menu); });
  action->setMenu(menu);
  return action;
}

}  // namespace KXStandard

// ---- settings pane ----------------------------------------------------------------------------

KXUpdateControls::KXUpdateControls(const QString& name, QWidget* parent)
    : QWidget(parent),
      master(new QCheckBox("Automatically keep " + name + " up to date", this)),
      check(new QCheckBox(QStringLiteral("Check for updates"), this)),
      download(new QCheckBox(QStringLiteral("Download updates"), this)),
      install(new QCheckBox(QStringLiteral("Install updates"), this)),
      silent(new QCheckBox("Install silently, even while I'm using " + name, this)),
      status(new QLabel(this)),
      unsaved(new QLabel(this)),
      appName(name) {
  auto* layout = new QVBoxLayout(this);
  for (QWidget* w : {static_cast<QWidget*>(master), static_cast<QWidget*>(check), static_cast<QWidget*>(download),
                     static_cast<QWidget*>(install), static_cast<QWidget*>(silent), static_cast<QWidget*>(unsaved),
                     static_cast<QWidget*>(status)})
    layout->addWidget(w);
  unsaved->setWordWrap(true);
  unsaved->hide();
  auto* now = new QPushButton(QStringLiteral("Check Now"), this);
  layout->addWidget(now);
  // The boxes are wired to clicked, which a person's click emits and setChecked does not; with
  // toggled, refresh would set off the handlers and store values again.
  connect(master, &QCheckBox::clicked, this, &KXUpdateControls::masterToggled);
  for (QCheckBox* b : {check, download, install, silent})
    connect(b, &QCheckBox::clicked, this, &KXUpdateControls::anyToggled);
  connect(now, &QPushButton::clicked, this, &KXUpdateControls::checkNow);
  refresh();
}

void KXUpdateControls::refresh() {
  check->setChecked(KXUpdate::Prefs::autoCheck.coerced());
  download->setChecked(KXUpdate::Prefs::autoDownload.coerced());
  install->setChecked(KXUpdate::Prefs::autoInstall.coerced());
  silent->setChecked(KXUpdate::Prefs::silentWhenActive.coerced());
  master->setChecked(KXUpdate::fullyAutomatic());
  // Each step needs the one before it, so the order of these three lines matters. With checking on
  // and downloading off, installing and the silent option are both greyed, yet their boxes still
  // show the stored values.
  download->setEnabled(check->isChecked());
  install->setEnabled(check->isChecked() && download->isChecked());
  silent->setEnabled(install->isEnabled() && install->isChecked());
  const KXUpdate::Version v = KXUpdate::currentVersion();
  status->setText(QStringLiteral("v%1 (%2)").arg(v.version, QString::number(v.build)));
}

void KXUpdateControls::masterToggled() {
  // The master switch stands for several preferences, so the other boxes are read again
  // afterwards. If the change was not stored, the refresh also puts the master box back to what is
  // in force.
  noteSaved(KXUpdate::setFullyAutomatic(master->isChecked()));
  refresh();
}

void KXUpdateControls::noteSaved(bool saved) {
  // The label appears only when a save failed and the defaults have a note to give; the next
  // successful change hides it.
  const std::optional<QString> note = saved ? std::nullopt : KXUpdate::defaults().unsavedNote();
  unsaved->setText(note.value_or(QString()));
  unsaved->setVisible(note.has_value());
}

// Whichever box was clicked, all four are stored, greyed ones included, with the check they show.
void KXUpdateControls::anyToggled() {
  const std::pair<const platform::Setting<bool>*, QCheckBox*> keys[] = {{&KXUpdate::Prefs::autoCheck, check},
                                                                        {&KXUpdate::Prefs::autoDownload, download},
                                                                        {&KXUpdate::Prefs::autoInstall, install},
                                                                        {&KXUpdate::Prefs::silentWhenActive, silent}};
  bool saved = true;
  for (const auto& [setting, box] : keys) {
    // The call to set stands before "&& saved" so that it runs for each box. The other way round,
    // a failure on the first would skip storing the remaining three.
    saved = setting->set(box->isChecked()) && saved;
    KXUpdate::onPolicyChange();
  }
  noteSaved(saved);
  refresh();
}

void KXUpdateControls::checkNow() { KXUpdate::checkNow(true); }

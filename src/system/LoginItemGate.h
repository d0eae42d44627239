#pragma once
#include <QString>
#include <QStringList>
#include <exception>
#include <optional>

#include "platform/LoginItem.h"

// Only an installed copy may ask the desktop to open it at login; copies run from a build,
// staging or capture folder never may: they never register themselves, unregister the installed
// copy's item or even read its status. Everything that touches the login item goes through here.
namespace LoginItemGate {
using Status = platform::LoginItem::Status;

// What is asked about. On Linux only the main application has a login-item service; agents,
// daemons and helper login items have none.
struct Item {
  enum class Kind { agent, daemon, loginItem, mainApp };
  Kind kind = Kind::mainApp;
  QString name;  // the property-list name or the helper's identifier

  static Item mainApp() { return {Kind::mainApp, {}}; }
  static Item agent(const QString& plist) { return {Kind::agent, plist}; }
  static Item daemon(const QString& plist) { return {Kind::daemon, plist}; }
  static Item loginItem(const QString& identifier) { return {Kind::loginItem, identifier}; }
  // "agent x.plist", "daemon x.plist", "loginItem x", "mainApp".
  QString description() const;
};

// What the login-item service refused; the description is the sentence for the screen.
class Error : public std::exception {
 public:
  explicit Error(QString description) : description_(std::move(description)), bytes_(description_.toUtf8()) {}
  const QString& description() const { return description_; }
  const char* what() const noexcept override { return bytes_.constData(); }

 private:
  QString description_;
  QByteArray bytes_;
};

// The folders that directly hold an application bundle on the path, outermost first.
QStringList appParents(const QString& path);
// The install roots for an account home, in order.
QStringList roots(const QString& home);
// Installed by name: some bundle on the path sits directly in an install root, named with the
// root's own case (a case variant is another folder here).
bool installed(const QString& path, const QString& home);
// Installed on disk: some bundle on the path sits in the same folder (device and inode) as
// /Applications or the home's Applications, however the path names it.
bool installedOnDisk(const QString& path, const QString& home);
// The folders a program installed by `cmake --install` or a package sits in: the configured
// prefix's bin folder and /usr/bin.
QStringList programRoots();
// Installed as a program: `program` sits directly in one of `binFolders`, every folder above it
// belongs to root, the program to root or this account, and none is writable by group or others.
bool installedProgram(const QString& program, const QStringList& binFolders);
// Whether this copy may talk to the login-item service.
bool mayAsk();

// Registers the item. False when this copy may not ask (the refusal is logged once) or the item
// has no service; throws Error when the service fails or another account could change the
// program the entry would start.
bool registerItem(const Item& item);
bool unregister(const Item& item);
// The item's status; nothing when this copy may not ask (logged once) or while trapped.
std::optional<Status> status(const Item& item);
// One line "mainApp=enabled ..." for the items (none: the main application alone); nothing when
// this copy may not ask.
std::optional<QString> readAtLaunch(const QList<Item>& items = {});

// Self-test switches: the path judged instead of the running copy, and a trap that counts each
// call that would reach the service instead of making it.
void setTestPath(std::optional<QString> path);
void setTrap(bool on);
int trapped();
void resetTrapped();
// Forgets which refusals were logged, as a fresh process would. Tests only.
void forgetRefusals();

// "--selftest-login-gate": one line per case and a summary; 0 when every case passed, else 1.
// "--expect-refused" adds a case for the running copy, "--force-fail" a line that always fails.
int selftestCLI(const QStringList& args);
}  // namespace LoginItemGate

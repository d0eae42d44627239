#include "core/LoginItemModel.h"

#include <QDateTime>

#include "core/Life.h"
#include "core/LoginItemPush.h"
#include "platform/Bundle.h"
#include "platform/Settings.h"
#include "system/LoginItemGate.h"

namespace {
using GateStatus = platform::LoginItem::Status;
static_assert(int(GateStatus::notRegistered) == int(LoginItemPush::Status::notRegistered) &&
              int(GateStatus::enabled) == int(LoginItemPush::Status::enabled) &&
              int(GateStatus::requiresApproval) == int(LoginItemPush::Status::requiresApproval) &&
              int(GateStatus::notFound) == int(LoginItemPush::Status::notFound));

// Nothing when the gate refuses this copy (it notes the refusal once) or gives no item.
std::optional<GateStatus> mainAppStatus() { return LoginItemGate::status(LoginItemGate::Item::mainApp()); }
}  // namespace

bool LoginItemModel::on() const {
  if (demo_) return true;
  return mainAppStatus() == GateStatus::enabled;
}

bool LoginItemModel::needsApproval() const {
  if (demo_) return false;
  return mainAppStatus() == GateStatus::requiresApproval;
}

void LoginItemModel::pushOnce() {
  // A refused copy reads nothing; asking for the status has the gate note that once.
  if (!LoginItemGate::mayAsk()) {
    (void)mainAppStatus();
    return;
  }
  const std::optional<GateStatus> status = mainAppStatus();
  LoginItemPush::Facts facts;
  facts.mayAsk = true;
  facts.serviceAvailable = status.has_value();
  facts.demo = demo_;
  // Only its presence counts: a user who turned the item off after the push is not overruled.
  facts.pushedBefore = Settings::loginItemPushedAt.in();
  facts.status = LoginItemPush::Status(int(status.value_or(GateStatus::notRegistered)));
  if (!LoginItemPush::shouldRegister(facts)) return;
  // A settings file that may hold the record of the push where it cannot be read (the file does
  // not parse there, or the entry has a shape the store cannot read): read as absent, it would
  // turn on again an item the user turned off after the push.
  if (Settings::loginItemPushedAt.home().unsure(Settings::loginItemPushedAt.key())) {
    Life::log(QStringLiteral("open at login left as it is: the settings file cannot be read"));
    return;
  }
  try {
    if (!LoginItemGate::registerItem(LoginItemGate::Item::mainApp())) return;
  } catch (const LoginItemGate::Error& e) {
    // The key stays absent: the next launch tries again.
    Life::log("open at login failed: " + e.description());
    return;
  }
  Settings::loginItemPushedAt.set(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
  const std::optional<GateStatus> now = mainAppStatus();
  QString reported;
  if (now == GateStatus::enabled) reported = QStringLiteral("enabled");
  else if (now == GateStatus::requiresApproval) reported = QStringLiteral("awaiting approval");
  else reported = "status " + QString::number(now ? int(*now) : -1);
  Life::log("open at login turned on once; the OS reports " + reported);
  emit changed();
}

void LoginItemModel::set(bool on) {
  if (demo_) return;
  if (!LoginItemGate::mayAsk()) {
    emit failed(QStringLiteral("Open at login works once Tidewick is in Applications."));
  } else {
    const LoginItemGate::Item item = LoginItemGate::Item::mainApp();
    try {
      if (!(on ? LoginItemGate::registerItem(item) : LoginItemGate::unregister(item)))
        emit failed("Only the installed Tidewick asks the desktop about its login item; this copy runs from " +
                    platform::Bundle::path() + ".");
    } catch (const LoginItemGate::Error& e) {
      emit failed(e.description());
    }
  }
  // The switch reads the item again, whatever happened.
  emit changed();
}

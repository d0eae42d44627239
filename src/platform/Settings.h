#pragma once
#include <QByteArray>
#include <QString>
#include <QVariant>

#include "platform/Defaults.h"
#include "platform/Profile.h"
#include "platform/Setting.h"

// The application's settings, each with its key, type, value while unset and store. The keys are
// the stored files' format: files written by earlier builds are read by these names, so a key is
// never renamed. The kits that stand on the platform layer alone keep their own beside their code
// (the updater's in KXUpdate::Prefs, KXNoticeKit's placementKey(), the feedback reporter's).
namespace Settings {
using platform::Setting;

// ---- the profile's store (Profile::defaults(): the standard store outside a test profile)

// The web service's base address when it is a usable one; a test profile's points at a stand-in.
inline const Setting<QString> apiBase{"apiBase", Profile::defaults};
// The signed-in account's address, kept to show it before the first reply.
inline const Setting<QString> email{"email", Profile::defaults};
// The Delivery texts switch.
inline const Setting<bool> readMessages{"readMessages", Profile::defaults, false};
// The Sign-in codes switch.
inline const Setting<bool> ostrelCodes{"ostrelCodes", Profile::defaults, true};
// The events poll's position: a whole number of seconds (earlier builds stored a fraction).
inline const Setting<qint64> eventsSince{"eventsSince", Profile::defaults};
// The events already shown as notifications, oldest first.
inline const Setting<QVariantList> notifiedIDs{"notifiedIDs", Profile::defaults};
// The next poll is the first after a sign-in: it posts a summary, not each event.
inline const Setting<bool> firstPollAfterSignIn{"firstPollAfterSignIn", Profile::defaults, false};
// The last Messages row read.
inline const Setting<qint64> messagesCursor{"messagesCursor", Profile::defaults};
// When the login item was last pushed to the service (ISO 8601).
inline const Setting<QString> loginItemPushedAt{"loginItemPushedAt", Profile::defaults};
// A test profile's update host: its address, its keys (hex) and the certificate it is trusted by.
// Read as stored, whatever the type: the updater's configuration judges the value.
inline const Setting<QString> updateFeedBase{"updateFeedBase", Profile::defaults};
inline const Setting<QString> updateKeys{"updateKeys", Profile::defaults};
inline const Setting<QString> updateTrustPEM{"updateTrustPEM", Profile::defaults};

// ---- the e-mail code connector (Profile::defaults(), or the store a watcher is handed)

// The OAuth client the account server registered for this installation.
inline const Setting<QString> mailClientID{"mailClientID", Profile::defaults};
// The mailboxes every check asks; none stored: the build's list.
inline const Setting<QVariantList> mailBoxes{"mailBoxes", Profile::defaults};
// The mailboxes the last finished check could read.
inline const Setting<QVariantList> mailBoxesRead{"mailBoxesRead", Profile::defaults};
// A test profile's account server and gateway on this machine.
inline const Setting<QString> mailAccountOrigin{"mailAccountOrigin", Profile::defaults};
inline const Setting<QString> mailGatewayOrigin{"mailGatewayOrigin", Profile::defaults};
// The watcher's state as a word, and when it last changed (ISO 8601).
inline const Setting<QString> mailStatus{"mailStatus", Profile::defaults};
inline const Setting<QString> mailStatusAt{"mailStatusAt", Profile::defaults};
// The codes already counted, by id, each with when it stops counting.
inline const Setting<QVariantMap> mailCounted{"mailCounted", Profile::defaults};
// How many codes from e-mail were offered, and when the last one was (ISO 8601).
inline const Setting<qint64> mailCodesOffered{"mailCodesOffered", Profile::defaults};
inline const Setting<QString> mailCodeLastAt{"mailCodeLastAt", Profile::defaults};

// ---- the presence choice (Profile::captureSuiteOrStandard(), or the store AppPresence is handed)

// Tray (0) or Taskbar only (1).
inline const Setting<qint64> appPresence{"appPresence", Profile::captureSuiteOrStandard};
inline const Setting<bool> appPresenceHasLaunched{"appPresenceHasLaunched", Profile::captureSuiteOrStandard, false};
// The one reset to the tray has run (the date is the reset's, part of the key).
inline const Setting<bool> appPresenceDockDefault{"appPresenceDockDefault20261018", Profile::captureSuiteOrStandard,
                                                  false};

// ---- the application's own store (Defaults::standard(), also under a test profile)

// Where the main window last stood (QWidget::saveGeometry()).
inline const Setting<QByteArray> mainWindowFrame{"TidewickMain", platform::Defaults::standard};
}  // namespace Settings

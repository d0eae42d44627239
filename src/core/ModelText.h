#pragma once
#include <QString>
#include <optional>

// A text from a C string. Inside an expression that awaits, GCC 12 cannot keep a reference to a
// string literal's array in the coroutine frame; a pointer is fine.
inline QString utf8Text(const char* s) { return QString::fromUtf8(s); }

// Sentences and names the model shows, in one place.
namespace ModelText {
// The host of the service's web origin, as it stands inside sentences.
QString host();
QString demoEmail();

inline const char* kSessionEnded = "Your sign-in ended. Sign in again to keep your alerts coming.";
inline const char* kExplainerMessage = "Get a notification when an alert fires?";
inline const char* kExplainerInformative =
    "Tidewick checks every 5 minutes and when this computer wakes, and shows each fired alert as a quiet "
    "notification on your desktop. Your desktop's notification settings decide how it appears.";
inline const char* kAllowNotifications = "Allow Notifications";
inline const char* kNotNow = "Not Now";
inline const char* kNoStartURL = "The sign-in address could not be built. Use Other ways to sign in.";
inline const char* kNoToken = "The sign-in finished without a token. Press Continue with Quorvane again.";
inline const char* kDeviceShape =
    "The sign-in service answered in a shape this version does not read. Paste a token instead.";
inline const char* kSignedOutNote = "Your sign-in has ended. Sign in again in Settings.";
inline const char* kMailRegistrationReset = "Tidewick's Quorvane registration was reset. Press Connect email again.";
inline const char* kKeyringLocked =
    "Tidewick could not read your sign-in because the keyring is locked or unavailable. Unlock it and "
    "restart Tidewick, or sign in again.";
inline const char* kKeyringRefused =
    "Tidewick could not keep your sign-in in the keyring, so it will end when Tidewick quits. "
    "Unlock the keyring and sign in again to keep it.";
QString deviceNotAvailable();
QString tokenTooShort();
QString tokenNotRecognised();

// The computer's user-visible name, or "Mac" when it has none.
QString computerName();
// The wait between device-code polls: 3 s without an interval, else the interval bounded to
// 2..60 s, so that a wild value neither hammers the service nor stalls the sign-in.
int devicePollDelayMs(std::optional<double> intervalSeconds);
// Grapheme clusters, as a person counts characters.
int characterCount(const QString& text);
// Trims white space and line breaks from both ends.
QString trimmed(const QString& text);
}  // namespace ModelText

#pragma once
#include <QUrl>

namespace platform {

// True when the address's host is this machine itself: "localhost" in any case, or a loopback
// IP address (127.0.0.0/8, ::1). The scheme, port and path are the caller's to judge; a name
// that merely starts with "localhost" or resolves here by DNS is not loopback.
bool isLoopbackOrigin(const QUrl& url);

}  // namespace platform

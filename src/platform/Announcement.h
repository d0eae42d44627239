#pragma once
#include <QString>

class QObject;

namespace platform {

// The screen reader's announcement request: a result the eye sees appear ("Added: ...", "Thank
// you!") read out once, the focus left where it is. On Linux it reaches AT-SPI as a notification
// element shown beside `where` (a widget of the window the result shows in), the way a reader
// hears a notice card. The newer announcement beside a widget replaces the older.
namespace Announcement {
void post(QObject* where, const QString& text);
}  // namespace Announcement

}  // namespace platform

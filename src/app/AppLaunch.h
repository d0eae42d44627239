#pragma once
#include <QStringList>
#include <QUrl>
#include <functional>

class AppModel;
class QObject;

// What the application does once launching has finished, on the model's side: the live model
// and its start, the permission explainer, the tray glyph's news, and the URLs that later
// launches hand over.
namespace AppLaunch {
// Called once from the delegate's did-finish-launching: the e-mail code connector, then the
// model's start and scripts/run's demo sign-in.
void startModel(AppModel& model);
// The notification-permission explainer, a modal alert of the application shown without a
// nested event loop; `allow` runs when the user chooses to allow.
void explain(const QString& message, const QString& informative, const std::function<void()>& allow);
// Called with the arguments of every forwarded launch (element 0 is the program).
void open(const QStringList& args);

// The tray glyph's state: news while alerts are unseen or the package review has something
// for today or late.
bool hasNews(const AppModel& model);
QString toolTip(bool news);
// Calls apply now and whenever the news state changes, for as long as context lives.
void bindGlyph(AppModel& model, QObject* context, const std::function<void(bool news)>& apply);

// Whether the demo token of scripts/run may sign in: only under a test profile whose own
// defaults point the model at a service on this machine.
bool acceptsDemoToken(bool profileActive, bool baseStored, const QUrl& base);
}  // namespace AppLaunch

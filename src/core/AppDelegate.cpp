#include "core/AppDelegate.h"

#include <QUrl>

#include "platform/Log.h"

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

void AppDelegate::open(const QStringList& args) {
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QUrl url(args[i]);
    if (url.scheme().compare(QLatin1String("tidewick"), Qt::CaseInsensitive) != 0) continue;
    lastURL_ = args[i];
    // The query carries the sign-in code: the line names only where the URL points.
    platform::Log::info("life", QStringLiteral("open: received %1").arg(url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)));
    return;
  }
  platform::Log::info("life", QStringLiteral("open: relaunch"));
}

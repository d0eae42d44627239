#pragma once
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "core/Records.h"

// Sample account data, written as the service's own JSON and read through the production
// readers. Every date is measured from one clock taken on first use.
namespace Fixtures {
QDateTime now();
// The calendar day n days after the fixture clock, "yyyy-MM-dd".
QString day(int n);

QList<QJsonObject> packageDicts();
QList<QJsonObject> alertDicts();
QList<QJsonObject> eventDicts();
QJsonObject reviewDict();

Review review();
QList<Package> packages();
QList<Alert> alerts();
QList<AlertEvent> events();
}  // namespace Fixtures

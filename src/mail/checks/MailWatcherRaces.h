#pragma once
#include <QDateTime>
#include <QJsonObject>
#include <QStringList>

#include "platform/CheckRow.h"

// The watcher's hard cases end to end: real watchers over a scripted mail client, token boxes
// and throw-away stores, driven through a table of named scenarios that report fourteen rows
// (thirteen rules, one control). Main thread; turns the main loop while it waits. Shared by
// the self-test and the suites.
namespace MailWatcherRaces {
// The three mailboxes the scenarios use; the sample row's mailbox is the first.
QStringList mailboxes();
// `sample`: a structured row of the first mailbox whose subject and snippet carry 709439.
selftest::Rows run(const QDateTime& now, const QJsonObject& sample);
}  // namespace MailWatcherRaces

#pragma once
#include <QDateTime>
#include <QJsonObject>

#include "platform/CheckRow.h"

// The pure pieces of the e-mail code connector on fixed replies, shared by the self-test and
// the test suites: text and structured replies, the window, full texts, names, entities,
// event streams, the OAuth readers and the saved labels.
namespace MailChecks {
// "Oct 23, 8:02pm" read at 2026-10-24 00:00 UTC: 2026-10-24 00:02 UTC.
QDateTime referenceTime();
// The mailbox of every fixture.
QString mailbox();
// StubHub's pin 709439 as a structured row received two minutes before `at`.
QJsonObject sampleRow(const QDateTime& at);
selftest::Rows codesFromEmail();
// The sign-in sheet's one-shot guard, made on a serial queue's thread: a continuation resumes
// once, through its maker's event loop, and a second answer is ignored.
selftest::Row continuationGuard();
}  // namespace MailChecks

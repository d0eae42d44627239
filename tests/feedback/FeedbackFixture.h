#pragma once
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QUrl>
#include <QWidget>

#include <QCoroTask>

#include "FeedbackStandIn.h"
#include "feedback/Feedback.h"
#include "feedback/FeedbackClock.h"
#include "feedback/FeedbackOutbox.h"
#include "platform/Defaults.h"

// The newest report the stand-in received, or an empty object.
inline QJsonObject lastReport(const fbstandin::FeedbackStandIn& s) {
  const auto got = s.requests("POST", "/report");
  return got.empty() ? QJsonObject() : QJsonDocument::fromJson(QByteArray::fromStdString(got.back().body)).object();
}

// What a screen reader reads for a widget.
inline QString accessibleName(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}

// A task without a value, awaitable by the suites' await().
inline QCoro::Task<bool> finished(QCoro::Task<> task) {
  co_await task;
  co_return true;
}

// The hub configured against a fresh stand-in of the feedback service, with an empty outbox
// and empty standard defaults.
class FeedbackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    Feedback::appKey = QStringLiteral("tidewick");
    Feedback::ingestKey = QString::fromStdString(service.key());
    Feedback::snapshotAttachedByDefault = true;
    Feedback::assignedContactEmail.reset();
    Feedback::composerDiagCode.reset();
    Feedback::setInfo(
        {{"CFBundleName", "Tidewick"}, {"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "318"}});
    ASSERT_TRUE(Feedback::setOrigin(QUrl(QString::fromStdString(service.origin()))));
    Feedback::timeouts() = Feedback::Timeouts{};
    platform::Defaults::standard().clear();
    QDir(FeedbackOutbox::directory()).removeRecursively();
  }
  void TearDown() override {
    Feedback::timeouts() = Feedback::Timeouts{};
    Feedback::session().clearConnectionCache();
    service.stop();
  }

  QStringList outboxFiles() const {
    return QDir(FeedbackOutbox::directory()).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
  }

  fbstandin::FeedbackStandIn service;
};

#pragma once
#include <gtest/gtest.h>

#include <QDir>
#include <QNetworkAccessManager>
#include <QUrl>

#include <QCoroTask>

#include "FeedbackStandIn.h"
#include "feedback/Feedback.h"
#include "feedback/FeedbackClock.h"
#include "feedback/FeedbackOutbox.h"
#include "platform/Defaults.h"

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
    Feedback::setInfo({{"CFBundleName", "Tidewick"}, {"CFBundleShortVersionString", "2.4.1"}, {"CFBundleVersion", "318"}});
    ASSERT_TRUE(Feedback::setOrigin(QUrl(QString::fromStdString(service.origin()))));
    Feedback::timeouts() = Feedback::Timeouts{};
    platform::Defaults::standard().clear();
    QDir(FeedbackOutbox::directory()).removeRecursively();
  }
  void TearDown() override {
    FeedbackClock::setMonotonic({});
    FeedbackClock::setWall({});
    Feedback::session().clearConnectionCache();
    service.stop();
  }

  QStringList outboxFiles() const {
    return QDir(FeedbackOutbox::directory()).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
  }

  fbstandin::FeedbackStandIn service;
};

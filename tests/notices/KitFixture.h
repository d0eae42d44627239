/*
 * Gives the tests a fixture that clears the kit's shared state before and after each one, so a
 * card, hook or clock left by one test cannot reach the next.
 */
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QPropertyAnimation>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticePanel.h"
#include "KXNoticeKit/KXNoticeState.h"
#include "support/Spin.h"

// Puts the kit back to idle around each test: no card, nothing queued, no hooks.
class KitTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    auto& s = KXNotice::detail::state();
    if (s.ticker) s.ticker->stop();
    // Forgotten as well as stopped, so the next test starts without a ticker.
    s.ticker = nullptr;
    if (s.fade) s.fade->stop();
    ++s.token;  // strands any pending fade completion
    s.current.reset();
    s.waiting.clear();
    s.lastShown.reset();
    s.lastPresented.reset();
    s.recent.clear();
    s.detached = 0;
    if (s.panel) s.panel->hide();
    KXNotice::clicks().disconnect();
    KXNotice::setChannelClock(nullptr);
    KXNotice::setCardClock(nullptr);
  }
  static KXNoticeContent note(const QString& title, std::optional<QString> id = {}, bool sticky = false) {
    KXNoticeContent c(title, "A body that says something.");
    c.id = std::move(id);
    // False leaves sticky unset rather than explicitly false, so the tone still decides.
    if (sticky) c.sticky = true;
    return c;
  }
  static QStringList titles(const std::deque<KXNoticeContent>& q) {
    QStringList t;
    for (const auto& c : q) t << c.title;
    return t;
  }
};

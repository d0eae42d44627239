#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

// How long a test waits for an event that should come: only a bound on a hang, generous enough
// for a loaded two-core machine.
inline constexpr int kPatienceMs = 120000;

// Turns the main event loop until `done` holds or `ms` pass; returns whether it held.
inline bool spinUntil(const std::function<bool()>& done, int ms = kPatienceMs) {
  QElapsedTimer t;
  t.start();
  // A wait past its first moments looks every 10 ms, not every 1: many conditions read every
  // process's files in /proc, and on a loaded machine the update suites' looking took a tenth of
  // their processor time, time the programs they waited for did not get.
  int pauseMs = 1;
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(pauseMs);
    if (pauseMs < 10 && t.elapsed() > 50) pauseMs = 10;
  }
  return true;
}

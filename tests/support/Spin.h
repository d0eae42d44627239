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
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

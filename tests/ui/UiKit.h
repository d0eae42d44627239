#pragma once
#include <QApplication>
#include <QString>

#include "core/Records.h"

// What the page suites share: a package made up for a view, and a turn of the event loop that
// lets rebuilt widgets show and removed ones go.
namespace uikit {

inline Package pkg(const QString& id, const QString& status = "in_transit") {
  Package p;
  p.id = id;
  p.title = "Package " + id;
  p.status = status;
  return p;
}

inline void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QApplication::processEvents();
}

}  // namespace uikit

#pragma once
#include <QDir>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "support/RecordingBrowser.h"
#include "support/TempHome.h"

namespace no_browser_detail {
// Each variable the worlds set exists before main, when no other thread runs, holding what an
// unset one means: adding one later would reallocate the environment under Qt's threads.
inline const bool kReserved = [] {
  setenv("BROWSER", "", 0);
  setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 0);
  return true;
}();
}  // namespace no_browser_detail

// A session where a web page cannot open, for as long as the object lives: with `failing` false
// no browser at all (no application declares web addresses, and $BROWSER names nothing that
// runs); with `failing` true a default browser that is asked and exits 1, so xdg-open fails after
// the page was handed on.
class NoBrowser {
 public:
  explicit NoBrowser(bool failing) : dataDirs_(qgetenv("XDG_DATA_DIRS")), browser_(qgetenv("BROWSER")) {
    QDir().mkpath(home_.path() + "/system");
    setenv("XDG_DATA_DIRS", qPrintable(home_.path() + "/system"), 1);
    setenv("BROWSER", failing ? "" : "tidewick-test-no-such-browser", 1);
    if (failing) recorder_ = std::make_unique<RecordingBrowser>(RecordingBrowser::broken(home_.path()));
  }
  ~NoBrowser() {
    setenv("XDG_DATA_DIRS", dataDirs_.constData(), 1);
    setenv("BROWSER", browser_.constData(), 1);
  }
  static const char* name(bool failing) { return failing ? "a browser that fails" : "no browser"; }
  // What the failing browser was asked to open.
  QStringList asked() const { return recorder_ ? recorder_->opened() : QStringList(); }

 private:
  TempHome home_;
  QByteArray dataDirs_, browser_;
  std::unique_ptr<RecordingBrowser> recorder_;
};

// What the window of `control` says about a page that did not open, when it says it right
// beside `part` (in `control`'s coordinates; all of it by default): just below or just above it,
// not over it. Empty when it says nothing there.
inline QString saidBeside(const QWidget* control, QRect part = {}) {
  if (!control) return {};
  const QWidget* window = control->window();
  const QWidget* note = window->findChild<QWidget*>("linkNote", Qt::FindDirectChildrenOnly);
  if (!note || !note->isVisible()) return {};
  if (part.isEmpty()) part = control->rect();
  const QRect at(control->mapTo(window, part.topLeft()), part.size());
  const QRect n = note->geometry();
  const bool below = n.top() > at.bottom() && n.top() - at.bottom() <= 8;
  const bool above = n.bottom() < at.top() && at.top() - n.bottom() <= 8;
  if (n.intersects(at) || !(below || above)) return {};
  const auto* line = note->findChild<QLabel*>("linkNoteText");
  return line ? line->text() : QString();
}

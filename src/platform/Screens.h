#pragma once
#include <QMargins>
#include <QPointF>
#include <QRectF>

class QWindow;
#include <optional>
#include <vector>

namespace platform {

// The displays in the layout code's own frame: points, origin at the bottom-left corner of the
// primary screen, y growing upwards. Geometry above this boundary never sees Qt's top-left
// frame; every conversion happens here, against the primary screen's bottom edge.
namespace Screens {
struct Screen {
  QRectF frame;         // the whole display
  QRectF visibleFrame;  // without panels and docks (the work area)
};

// Every display, the primary first; empty without a GUI application or without screens.
std::vector<Screen> all();
// The primary display, when there is one.
std::optional<Screen> main();
// The pointer, in the bottom-left frame.
QPointF mouseLocation();
// Whether a point lies in a rectangle the way a pointer test counts it: the left and top
// edges belong to it, the right and bottom edges do not.
bool mouseInRect(const QPointF& p, const QRectF& r);
// The first display whose frame holds the point, by mouseInRect.
std::optional<Screen> containing(const QPointF& p);
// The display that holds most of a rectangle (its centre when it overlaps none).
std::optional<Screen> holding(const QRectF& r);

// Conversions between Qt's global frame (origin top left, y down) and the bottom-left frame.
QPointF toBottomLeft(const QPointF& qtGlobal);
QPointF toQt(const QPointF& bottomLeft);
QRectF toBottomLeft(const QRectF& qtGlobal);
QRectF toQt(const QRectF& bottomLeft);

// Whether the windowing system lets an application put its own windows where it wants them.
// Wayland does not: the compositor places every toplevel and may hand it the focus.
bool placesWindows();
// Tests pin the answer of placesWindows() under a platform::ScopedOverride; none asks the
// windowing system. A hook, not an object: the session has one windowing system.
std::optional<bool>& placesWindowsHook();
// Whether a compositing manager blends translucent windows with what lies beneath them. On X11
// that is an owner of the _NET_WM_CM_S<screen> selection; without one, the clear parts of a
// window are drawn black. Every other windowing system composites.
bool compositing();
// Keeps one of our windows (the tray panel, a notice card, a toast) off the desktop's taskbars
// and pagers every time it is shown. On X11 those read the window's _NET_WM_STATE_SKIP_TASKBAR
// and _NET_WM_STATE_SKIP_PAGER, which the window manager drops whenever the window is hidden; a
// utility or notification window without them gets a task button of its own.
void keepOffTaskbars(QWindow* window);
// The frame the window manager has put around one of our windows, in Qt's points: on X11 as the
// manager states it (_NET_FRAME_EXTENTS, set before it maps the window), where Qt's own record
// may still be the unframed window's.
QMargins frameMargins(const QWindow* window);
}  // namespace Screens

}  // namespace platform

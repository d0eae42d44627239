#pragma once
#include <QString>

class QAbstractButton;
class QAction;
class QKeyEvent;
class QMenuBar;
class QWidget;
class QWindow;

// Ctrl+W and Ctrl+Q in every window of the application: borderless panels, popups and sheets
// that have no Close item of their own, and modal dialogs, without ever taking the key from a
// menu item that handles it. One application event filter decides, for each press, whether to
// pass the key on or to act: close the front window, end a sheet, hide a popup, dismiss a modal
// dialog, or quit.
namespace KXWindowCommands {
// A window the tray panel marks with this property set to true counts as a popup (it is a normal
// window on Wayland).
inline constexpr const char* kPopoverProperty = "KXWindowCommands.popover";
// The menu item that closes the front window carries this property set to true: it cannot take
// the key from a window that has no close button.
inline constexpr const char* kPerformCloseProperty = "KXWindowCommands.performClose";

enum class Key { close, quit };
enum class Front { none, popover, sheet, window };

// Installs the filter once; later calls do nothing.
void install();
bool installed();

// Decides one key press that reached `window`; true when it was used (swallowed).
bool handle(QKeyEvent* event, QWindow* window);
// Whether an enabled item of the menu bar (or of a submenu, filled first when it is filled
// lazily) takes the key facing `front`. `found` gets the item, and `lazily` whether it sits in
// a submenu that was only filled now.
bool menuHandles(Key key, QMenuBar* menu, QWidget* front, QAction** found = nullptr, bool* lazily = nullptr);
Front kind(const QWidget* window);
// A normal window or dialog with a title bar and a close button.
bool closable(const QWidget* window);
void dismissModal(QWidget* window);
// Depth first, the widget before its children: the first enabled button whose shortcut is Escape.
QAbstractButton* escapeButton(QWidget* root);
}  // namespace KXWindowCommands

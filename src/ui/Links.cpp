#include "ui/Links.h"

#include <QApplication>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "core/API.h"
#include "platform/Announcement.h"
#include "platform/Workspace.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"
#include "ui/Kit.h"
#include "ui/Theme.h"

namespace Links {
namespace {
const QStringList kWebSchemes{QStringLiteral("http")};
const QString kNoteName = QStringLiteral("linkNote");
constexpr int kNoteWidth = 360, kMargin = 8, kShownMs = 12000;

// The sentence over the window's content, next to what was pressed: a page that did not open
// leaves no page of its own to tell it in, and the control stays where it was.
class Note : public QWidget {
 public:
  Note(const QString& text, QWidget* window) : QWidget(window) {
    setObjectName(kNoteName);
    auto* line = new Text(text, Fonts::system(12), Color::aError);
    line->setObjectName(QStringLiteral("linkNoteText"));
    line->setWrap(true);
    stack::v(this, 0, {12, 8, 12, 8})->addWidget(line);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint::fill(p, rect(), 8, Color::aCard);
    paint::strokeInside(p, rect(), 8, Color::aError);
  }
  void mousePressEvent(QMouseEvent*) override { deleteLater(); }
};

// Below `near`, or above it where the window has no room below, always whole inside the window.
void place(QWidget* note, QWidget* near, QWidget* window, QRect within = {}) {
  const int width = std::min(kNoteWidth, std::max(0, window->width() - 2 * kMargin));
  const int height =
      note->layout()->hasHeightForWidth() ? note->layout()->totalHeightForWidth(width) : note->sizeHint().height();
  QRect at(0, 0, window->width(), 0);
  if (near != window) at = QRect(near->mapTo(window, QPoint(0, 0)), near->size());
  // A part of `near` (a menu's title in its bar).
  if (!within.isEmpty() && near != window) at = QRect(near->mapTo(window, within.topLeft()), within.size());
  int x = std::clamp(at.left(), kMargin, std::max(kMargin, window->width() - width - kMargin));
  int y = at.bottom() + 4;
  if (y + height > window->height() - kMargin) y = at.top() - 4 - height;
  y = std::clamp(y, kMargin, std::max(kMargin, window->height() - height - kMargin));
  note->setGeometry(x, y, width, height);
}
}  // namespace

QString cannotOpenText() {
  return QStringLiteral("Your browser could not open. Set a default web browser, then try again.");
}

namespace {
// The menu whose item was chosen in this turn of the event loop: a menu closes before the item
// it closes for runs.
QPointer<QMenu>& closingMenu() {
  static QPointer<QMenu> menu;
  return menu;
}

void say(QWidget* near, const QString& text, QRect within) {
  if (!near) near = QApplication::activeWindow();
  // A window closed meanwhile (a tray panel the person clicked away from) leaves the saying to
  // an application window still on show.
  if (!near || !near->window()->isVisible()) {
    near = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowType() == Qt::Window) near = w;
  }
  if (!near) return;
  QWidget* window = near->window();
  // One note a window: a second failure replaces the first.
  delete window->findChild<QWidget*>(kNoteName, Qt::FindDirectChildrenOnly);
  auto* note = new Note(text, window);
  place(note, near, window, near == window ? QRect() : within);
  note->raise();
  note->show();
  QTimer::singleShot(kShownMs, note, &QObject::deleteLater);
  platform::Announcement::post(note, text);
}
}  // namespace

std::function<void(const QUrl&)>& openerHook() {
  static std::function<void(const QUrl&)> f;
  return f;
}

std::optional<QUrl> webAddress(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  // Carriers still hand out plain-http tracking pages: web addresses of either kind are offered.
  if (!platform::Workspace::isAllowed(url, kWebSchemes)) return std::nullopt;
  return url;
}

QString webOrigin() { return APIClient::webOrigin().toString(); }

std::optional<QUrl> alertPage(const QString& alertID) {
  if (alertID.isEmpty()) return std::nullopt;
  return webAddress(webOrigin() + QStringLiteral("/app/#/alert/") + alertID);
}

bool open(const QString& text, QWidget* near, const std::function<void()>& took) {
  const auto url = webAddress(text);
  if (!url) return false;
  if (openerHook()) {
    openerHook()(*url);
    if (took) took();
    return true;
  }
  const auto failed = sayingCannotOpen(near);
  if (platform::Workspace::open(*url, kWebSchemes, failed, took)) return true;
  failed();
  return false;
}

std::function<void()> sayingCannotOpen(QWidget* near, const QString& text) {
  // An item of a menu in a menu bar: under the menu's title.
  QRect title;
  if (!near && closingMenu())
    for (QObject* o : closingMenu()->menuAction()->associatedObjects())
      if (auto* bar = qobject_cast<QMenuBar*>(o); bar && bar->isVisible()) {
        near = bar;
        title = bar->actionGeometry(closingMenu()->menuAction());
      }
  // Another menu's item leaves the focus on what opened the menu. Either may be gone by the
  // time a browser that started fails: its window then says it.
  if (!near) near = QuietButton::pressing();
  if (!near) near = QApplication::focusWidget();
  const QPointer<QWidget> control(near), window(near ? near->window() : QApplication::activeWindow());
  return [control, window, text, title] {
    say(control ? control.data() : window.data(), text, control ? title : QRect());
  };
}

void noteMenu(QMenu* menu) {
  if (!menu) return;
  QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] {
    closingMenu() = menu;
    QTimer::singleShot(0, menu, [] { closingMenu() = nullptr; });
  });
}

void sayCannotOpen(QWidget* near, const QString& text) { say(near, text, {}); }
}  // namespace Links

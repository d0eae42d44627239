/*
 * Measures how real controls react to the shared pointer or finger setting: how tall they become,
 * and whether clicks at given offsets trigger their action. Both measurements build fresh widgets,
 * switch the shared TouchDensity as they go and leave it in pointer mode, whatever it was before.
 * Heights are returned as plain numbers for the caller to judge, while each click row already
 * carries its verdict.
 */
#include "selftest/TouchMeasure.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QSet>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <memory>

#include "core/TidewickSection.h"
#include "panel/PanelView.h"
#include "system/TouchDensity.h"
#include "ui/Controls.h"
#include "ui/Fonts.h"
#include "ui/Kit.h"
#include "ui/MainView.h"

namespace selftest {
namespace {
// processEvents() can return as soon as the queue is empty, so the loop repeats it until the time
// is up and timers due in that span still fire.
void runFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, ms - int(t.elapsed()));
}

double fittedHeight(QWidget* host) {
  // A control that grew asks its parents to lay out again through posted requests.
  for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // Shrinks or grows the host to its current size hint; without this its height would stay at the
  // earlier mode's value.
  host->adjustSize();
  return host->height();
}

// The event goes to the window, not to a widget, so Qt itself picks the widget under the point,
// and that choice is what the click test measures. On release no button is held any more, hence
// NoButton in the state.
void send(QWindow* window, QEvent::Type type, QPointF at) {
  const Qt::MouseButtons buttons = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
  QMouseEvent e(type, at, at, window->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &e);
}
}  // namespace

std::vector<HeightRow> measuredHeights() {
  TouchDensity& touch = TouchDensity::shared();
  const std::vector<std::pair<QString, std::function<QWidget*()>>> controls = {
      {"pill", [] { return new Pill(QStringLiteral("Check now"), false, [] {}); }},
      {"row",
       [] {
         return new HoverRow([] {}, Qt::AlignVCenter, new Text(QStringLiteral("Row"), Fonts::system(13), Color::aText),
                             nullptr);
       }},
      {"strip verb", [] { return new StripVerb(QStringLiteral("Open"), QString(), [] {}); }},
      {"chip",
       [] {
         return new ChipBar(
             {{QStringLiteral("1"), QStringLiteral("On the way")}}, [] { return QStringLiteral("1"); },
             [](const QString&) {});
       }},
      {"sidebar row", [] { return new SidebarRow(TidewickSection::today, false, std::nullopt, [] {}); }},
  };
  std::vector<HeightRow> rows;
  for (const auto& [name, make] : controls) {
    // The control is built in pointer mode and switched while alive, so the second height shows
    // that an existing control adapts.
    touch.setFinger(false);
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    // Without margins the host's height is the control's own.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(make());
    // Laid out as on screen (a hidden widget's children never pass a size change up), never shown.
    host.setAttribute(Qt::WA_DontShowOnScreen);
    host.show();
    const double pointer = fittedHeight(&host);
    touch.setFinger(true);
    const double finger = fittedHeight(&host);
    touch.setFinger(false);
    rows.push_back({name, pointer, finger});
  }
  return rows;
}

std::vector<HitRow> measuredHits() {
  TouchDensity& touch = TouchDensity::shared();
  auto recorder = std::make_shared<QSet<QString>>();
  // Builds an action that notes its name. The set is shared by pointer, so it lives as long as any
  // control holding such an action; it tells that an action fired, not how often.
  auto mk = [recorder](const QString& name) { return [recorder, name] { recorder->insert(name); }; };
  const std::vector<std::pair<QString, std::function<QWidget*()>>> views = {
      {"pill", [&] { return new Pill(QStringLiteral("Check now"), false, mk("pill")); }},
      {"strip", [&] { return new StripVerb(QStringLiteral("Open"), QString(), mk("strip")); }},
      {"link",
       [&] {
         auto* link = new QuietButton(
             mk("link"), new Text(QStringLiteral("All alerts"), Fonts::system(11, QFont::Medium), Color::aGold));
         // The ring gets the same action name as the link, so a hit on either counts as "link".
         fingerRing(link, mk("link"));
         return link;
       }},
  };
  auto view = [&](const QString& name) {
    for (const auto& [n, make] : views)
      if (n == name) return make();
    return static_cast<QWidget*>(nullptr);
  };
  struct Case {
    QString name;
    int dy;
    bool always;  // a click on the centre answers in both modes
  };
  // Five cases in two modes give ten rows. Offsets 19 and 12 must answer only in finger mode;
  // offset 0 must answer in both.
  const std::vector<Case> cases = {
      {"pill", 19, false}, {"strip", 19, false}, {"link", 12, false}, {"pill", 0, true}, {"link", 0, true}};

  std::vector<HitRow> rows;
  for (bool finger : {false, true}) {
    for (const Case& c : cases) {
      // Set before the control is built, so it is created and laid out in the mode under test.
      touch.setFinger(finger);
      const bool expect = c.always || finger;
      auto window =
          std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
      window->setAttribute(Qt::WA_ShowWithoutActivating);
      // The offscreen platform activates every window it shows, whatever its flags; a window
      // it never shows still lays out and takes the clicks sent to it.
      if (QGuiApplication::platformName() == QLatin1String("offscreen")) window->setAttribute(Qt::WA_DontShowOnScreen);
      auto* layout = new QVBoxLayout(window.get());
      layout->setContentsMargins(0, 0, 0, 0);
      // Centred at its own size instead of stretched; otherwise the control would fill the window
      // and an off-centre click would hit it in either mode.
      layout->addWidget(view(c.name), 0, Qt::AlignCenter);
      window->setGeometry(-6000, -6000, 240, 120);
      window->show();
      runFor(150);
      // Cleared after the window has settled, so only the click below can leave a name.
      recorder->clear();
      QWindow* handle = window->windowHandle();
      // The window is 240 by 120, so its centre is (120, 60); an offset of 19 clicks at y = 79.
      const QPointF at(120, 60 + c.dy);  // Qt's y grows downwards: dy points below the centre
      if (handle) {
        send(handle, QEvent::MouseButtonPress, at);
        runFor(50);
        send(handle, QEvent::MouseButtonRelease, at);
        runFor(50);
      }
      // A missing window handle fails the row even where no answer is expected, since no click was
      // sent. Otherwise the recorded result must equal the expectation, so an unwanted answer
      // fails too.
      const bool ok = handle && recorder->contains(c.name) == expect;
      window->hide();
      window.reset();
      // The text states the expectation, such as "pill finger click 19 pt below center: answers";
      // the outcome is in the flag beside it.
      rows.push_back({QStringLiteral("%1 %2 click %3 pt below center: %4")
                          .arg(c.name, finger ? "finger" : "pointer")
                          .arg(c.dy)
                          .arg(expect ? "answers" : "does not answer"),
                      ok});
    }
  }
  touch.setFinger(false);
  return rows;
}
}  // namespace selftest

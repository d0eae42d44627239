#include "selftest/Shots.h"

#include "selftest/OffscreenQuiet.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPainter>
#include <QPalette>
#include <QSignalBlocker>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/AppModel.h"
#include "core/Fixtures.h"
#include "core/Format.h"
#include "notices/Notices.h"
#include "panel/PanelView.h"
#include "panel/PanelViews.h"
#include "panel/SettingsView.h"
#include "system/TouchDensity.h"
#include "ui/AppIcon.h"
#include "ui/Containers.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/Shot.h"
#include "ui/StatusGlyph.h"
#include "ui/Theme.h"
#include "updater/KXUpdate.h"
#include "updater/KXUpdateCard.h"
#include "updater/KXUpdateToast.h"

namespace Shots {
namespace {
constexpr qreal kScale = 2.0;
const QSize kWindow(1000, 660);
// The settings page without the sidebar, tall enough for every card.
const QSize kSettingsColumn(760, 1500);

// Both tray glyphs side by side on a panel-like ground, with their caption.
class GlyphStrip : public QWidget {
 public:
  explicit GlyphStrip(bool dark) : dark_(dark) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double grey = dark_ ? 0.16 : 0.93;
    p.fillRect(rect(), QColor::fromRgbF(float(grey), float(grey), float(grey)));
    const QColor ink = dark_ ? Qt::white : Qt::black;
    const QFont font = Fonts::system(10);
    const QString caption = QStringLiteral("idle · news");
    const QFontMetricsF metrics(font);
    const double spacing = 24, w = StatusGlyph::kWidth, h = StatusGlyph::kHeight;
    const double captionWidth = metrics.horizontalAdvance(caption);
    const double total = w + spacing + w + spacing + captionWidth;
    double x = (width() - total) / 2;
    const double y = (height() - h) / 2;
    const qreal dpr = devicePixelRatioF();
    for (bool news : {false, true}) {
      QImage glyph = StatusGlyph::render(news, QSize(qRound(w * dpr), qRound(h * dpr)), ink);
      glyph.setDevicePixelRatio(dpr);
      p.drawImage(QPointF(x, y), glyph);
      x += w + spacing;
    }
    p.setFont(font);
    p.setPen(Color::aMeta.resolve(dark_));
    p.drawText(QRectF(x, 0, captionWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, caption);
  }

 private:
  bool dark_;
};

// Lets the offscreen platform settle a widget, then draws it at the shots' scale over the
// given backdrop (transparent when none).
QImage drawWidget(QWidget& view, QSize size, bool dark, const QColor& backdrop = Qt::transparent) {
  const shot::PinnedAppearance look(dark);
  shot::showOffscreen(view, size);
  QImage img = shot::draw(view, size, kScale, backdrop, QWidget::DrawChildren);
  view.hide();
  return img;
}

// The panel at the size it asks for, as the tray would show it.
QImage renderPanel(AppModel& model, bool previewComposer, bool dark, QSize* size) {
  const shot::PinnedAppearance look(dark);
  PanelView view(model, TouchDensity::shared(), {}, {}, previewComposer);
  shot::showOffscreen(view);
  view.resize(view.fittingSize());
  shot::settle();
  *size = view.size();
  QImage img = shot::draw(view, view.size(), kScale, Qt::transparent);
  view.hide();
  return img;
}

// The settings page's "Sign-in codes" card alone, on the page ground, for one e-mail state.
QImage renderCodesCard(AppModel& model, bool dark, QSize* size) {
  const shot::PinnedAppearance look(dark);
  QImage img;
  SettingsView page(model, TouchDensity::shared());
  shot::showOffscreen(page, kSettingsColumn);
  if (Card* card = page.card(QStringLiteral("Sign-in codes"))) {
    *size = card->size();
    img = shot::draw(*card, card->size(), kScale, Color::aGround.resolve(dark), QWidget::DrawChildren);
  }
  page.hide();
  return img;
}

// What a light or dark desktop hands the updater's own views, in the application's inks.
QPalette updaterPalette(bool dark) {
  QPalette p;
  const QColor ground = Color::aGround.resolve(dark), text = Color::aText.resolve(dark);
  p.setColor(QPalette::Window, ground);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, Color::aCard.resolve(dark));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, ground);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, Color::aGoldFill.resolve(dark));
  p.setColor(QPalette::Link, Color::aGold.resolve(dark));
  return p;
}

// The updater's views take their colours from the application palette, as a desktop theme sets
// it; the shots set it for the length of one view.
class PaletteScope {
 public:
  explicit PaletteScope(bool dark) : before_(QApplication::palette()) {
    QApplication::setPalette(updaterPalette(dark));
  }
  ~PaletteScope() { QApplication::setPalette(before_); }

 private:
  QPalette before_;
};

const QString kSampleVersion = QStringLiteral("2.4.0");
const QUrl kSampleNotes(QStringLiteral("https://tidewick.app/releases/2.4.0"));

// The update card for a sample pending build: its notes, its notes address, not critical, the
// silent-updates box clear. The updater's pending record is put back afterwards.
QImage renderUpdateCard(bool dark, QSize* size) {
  KXUpdate::Engine& engine = KXUpdate::engine();
  KXUpdate::State saved;
  {
    QMutexLocker lock(&engine.stateLock);
    saved = engine.state;
    engine.state.pendingMetaNotes =
        QStringLiteral("Sample: packages refresh sooner after a delivery text, and settings show every mailbox.");
    engine.state.pendingMetaNotesURL = kSampleNotes;
    engine.state.pendingMetaCritical = false;
  }
  const PaletteScope palette(dark);
  std::optional<shot::PinnedAppearance> look(std::in_place, dark);
  KXUpdateCardView card(QStringLiteral("Tidewick"), kSampleVersion, [dark] { return Color::aGoldFill.resolve(dark); },
                        AppIcon::icon(), {}, {});
  look.reset();
  {
    QMutexLocker lock(&engine.stateLock);
    engine.state = saved;
  }
  {
    const QSignalBlocker quiet(card.silentBox());  // a sample, never a stored choice
    card.silentBox()->setChecked(false);
  }
  card.setAutoFillBackground(true);
  card.adjustSize();
  *size = card.sizeHint().expandedTo(card.size());
  return drawWidget(card, *size, dark);
}

// The updated toast with its notes link, over the desktop's band colour.
QImage renderUpdateToast(bool dark, QSize* size) {
  const PaletteScope palette(dark);
  KXUpdateToastView toast(QStringLiteral("Tidewick"), kSampleVersion, kSampleNotes, AppIcon::icon(), {}, {}, {});
  toast.adjustSize();
  *size = toast.size();
  return drawWidget(toast, *size, dark, Color::aBand.resolve(dark));
}

constexpr TidewickSection kPages[] = {TidewickSection::today, TidewickSection::packages, TidewickSection::alerts,
                                      TidewickSection::settings};
const QSize kTallSettings(1000, 1500);

// Sample data seen by nobody signed in: the sign-in screens.
void makeSignedOut(AppModel& m) {
  m.signOut(std::nullopt);
  m.setSample(false);
  m.setErrorText(std::nullopt);
}

// A signed-in day with nothing in it.
void makeQuiet(AppModel& m) {
  m.setReview(Review::from(QJsonObject{{"date", Dates::isoDay(QDate::currentDate())}}));
  m.setEvents({});
  m.setSample(false);
}

// Each state the settings page's "Codes from email" section can show for a demo model.
struct EmailState {
  const char* name;
  MailState state;
};
QList<EmailState> emailStates() {
  const QDateTime checked = QDateTime::fromSecsSinceEpoch(Fixtures::now().toSecsSinceEpoch() - 90);
  return {
      {"not-connected", MailState::notConnected()},
      {"connecting", MailState::connecting()},
      {"awaiting-approval", MailState::awaitingApproval(QStringLiteral("tw3f9a8c21d0e4b7a6"))},
      {"ready", MailState::ready(checked)},
      {"failed", MailState::failed(QStringLiteral("The mail gateway did not answer. Try again in a few minutes."))},
  };
}

}  // namespace

int distinctColors(const QImage& image) {
  if (image.isNull()) return 0;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  std::unordered_set<quint32> seen;
  for (int y = 0; y < rgb.height(); y += 2) {
    const uchar* line = rgb.constScanLine(y);
    for (int x = 0; x < rgb.width(); x += 2) {
      const uchar* px = line + qsizetype(x) * 3;
      seen.insert(quint32(px[0]) << 16 | quint32(px[1]) << 8 | px[2]);
      if (seen.size() > 5000) return int(seen.size());
    }
  }
  return int(seen.size());
}

void Session::print(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Session::shoot(const QString& name, bool dark, QSize size, const QImage& image) {
  const QString appearance = dark ? QStringLiteral("dark") : QStringLiteral("light");
  if (image.isNull()) {
    failures_ << name + QStringLiteral(": no bitmap");
    return;
  }
  const QString file = name + u'-' + appearance + QStringLiteral(".png");
  // An unwritable folder shows as missing files, not as a failure.
  if (image.save(dir_ + u'/' + file, "PNG")) written_ << file;
  const int colors = distinctColors(image);
  if (colors < kBlankBelow)
    failures_ << QStringLiteral("%1-%2: only %3 colors, likely blank").arg(name, appearance).arg(colors);
  print(QStringLiteral("  shot %1  %2x%3  %4 colors").arg(file).arg(size.width()).arg(size.height()).arg(colors));
}

int Session::finish() const {
  for (const QString& f : failures_) print(QStringLiteral("FAIL  ") + f);
  if (failures_.isEmpty()) {
    print(QStringLiteral("shots: PASS (%1)").arg(dir_));
    return 0;
  }
  print(QStringLiteral("shots: FAIL"));
  return 1;
}

int run(const QString& dir) {
  const OffscreenQuiet quietPlatform;
  const QString folder = QFileInfo(dir).absoluteFilePath();
  QDir().mkpath(folder);  // a failure shows up as missing files only
  Session shots(folder);
  const MainView::Pages* pages = &PanelViews::pages();

  auto panel = [&](const QString& name, AppModel& model, bool previewComposer, bool dark) {
    QSize size;
    const QImage image = renderPanel(model, previewComposer, dark, &size);
    shots.shoot(name, dark, size, image);
  };
  // Every page from a fresh demo model: showing a page changes its model (the Alerts page clears
  // the unseen count), and each page, light or dark, must show the same account.
  auto page = [&](const QString& name, TidewickSection section, bool dark, QSize size) {
    AppModel demo(true);
    shots.shoot(name, dark, size, MainView::snapshot(demo, section, dark, size, kScale, pages));
  };

  for (bool dark : {false, true}) {
    AppModel panelDemo(true), signedOut(true), quiet(true);
    makeSignedOut(signedOut);
    makeQuiet(quiet);
    panel("panel", panelDemo, false, dark);
    panel("panel-composer", panelDemo, true, dark);
    panel("panel-quiet", quiet, false, dark);
    panel("panel-signed-out", signedOut, false, dark);
    for (TidewickSection s : kPages) page("window-" + TidewickSections::rawValue(s), s, dark, kWindow);
    shots.shoot("window-signin", dark, kWindow,
                MainView::snapshot(signedOut, TidewickSection::today, dark, kWindow, kScale, pages));
    {
      // Settings while an e-mail sign-in runs: the section shows its waiting line and Cancel.
      // The tall page holds every settings card.
      AppModel connecting(true);
      connecting.codes().setCodesOn(true);
      connecting.codes().setMailState(MailState::connecting());
      shots.shoot("window-settings-email-connecting", dark, kTallSettings,
                  MainView::snapshot(connecting, TidewickSection::settings, dark, kTallSettings, kScale, pages));
    }
    {
      GlyphStrip strip(dark);
      shots.shoot("glyph", dark, QSize(160, 40), drawWidget(strip, QSize(160, 40), dark));
    }
    // The whole window with its title bar: on Linux the window manager draws the bar and the
    // frame around a window it has on a display, and this run puts none on a display, so there
    // is nothing true to capture. Drawing a bar of our own would show one no user sees.
    Session::print(QStringLiteral("  no window-chrome-%1.png: the title bar is the window manager's, and the shot "
                                  "run shows no window on a display for it to frame")
                       .arg(dark ? QStringLiteral("dark") : QStringLiteral("light")));
    for (const EmailState& e : emailStates()) {
      AppModel model(true);
      model.codes().setCodesOn(true);
      model.codes().setMailState(e.state);
      QSize size;
      const QImage image = renderCodesCard(model, dark, &size);
      shots.shoot(QStringLiteral("settings-email-") + e.name, dark, size, image);
    }
    QSize size;
    QImage image = renderUpdateCard(dark, &size);
    shots.shoot("update-card", dark, size, image);
    image = renderUpdateToast(dark, &size);
    shots.shoot("update-toast", dark, size, image);
  }

  TouchDensity::shared().setFinger(true);
  for (bool dark : {false, true}) {
    AppModel panelDemo(true), signedOut(true);
    makeSignedOut(signedOut);
    panel("touch-panel", panelDemo, false, dark);
    panel("touch-panel-composer", panelDemo, true, dark);
    panel("touch-panel-signed-out", signedOut, false, dark);
    for (TidewickSection s : kPages)
      page("touch-window-" + TidewickSections::rawValue(s), s, dark,
           s == TidewickSection::settings ? kTallSettings : kWindow);
  }
  TouchDensity::shared().setFinger(false);

  const auto [noticesOk, report] = Notices::writeShots(folder);
  Session::print(QStringLiteral("  ") + report);
  if (!noticesOk) shots.fail(QStringLiteral("notice cards: ") + report);

  const int code = shots.finish();
  return code;
}

}  // namespace Shots

#include "selftest/Shots.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <unordered_set>

#include "core/AppModel.h"
#include "core/Format.h"
#include "notices/Notices.h"
#include "panel/PanelView.h"
#include "panel/PanelViews.h"
#include "platform/Appearance.h"
#include "system/TouchDensity.h"
#include "ui/Fonts.h"
#include "ui/MainView.h"
#include "ui/StatusGlyph.h"
#include "ui/Theme.h"

namespace Shots {
namespace {
constexpr qreal kScale = 2.0;
constexpr int kBlankBelow = 40;
const QSize kWindow(1000, 660);

// Both tray glyphs side by side on a panel-like ground, with their caption.
class GlyphStrip : public QWidget {
 public:
  explicit GlyphStrip(bool dark) : dark_(dark) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double grey = dark_ ? 0.16 : 0.93;
    p.fillRect(rect(), QColor::fromRgbF(grey, grey, grey));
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

QImage renderWidget(QWidget& view, QSize size, bool dark) {
  auto& look = platform::Appearance::shared();
  const auto before = look.override();
  look.setOverride(dark);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.resize(size);
  view.show();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  QImage img(size * kScale, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(kScale);
  img.fill(Qt::transparent);
  view.render(&img);
  view.hide();
  look.setOverride(before);
  return img;
}

// The panel at the size it asks for, as the tray would show it.
QImage renderPanel(AppModel& model, bool previewComposer, bool dark, QSize* size) {
  auto& look = platform::Appearance::shared();
  const auto before = look.override();
  look.setOverride(dark);
  PanelView view(model, TouchDensity::shared(), {}, {}, previewComposer);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  view.resize(view.fittingSize());
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  *size = view.size();
  QImage img(view.size() * kScale, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(kScale);
  img.fill(Qt::transparent);
  view.render(&img);
  view.hide();
  look.setOverride(before);
  return img;
}

class Run {
 public:
  explicit Run(QString dir) : dir_(std::move(dir)) {}

  // One screen: written as <name>-<light|dark>.png, counted, and reported on one line.
  void shoot(const QString& name, bool dark, QSize size, const std::function<QImage()>& render) {
    const QString appearance = dark ? QStringLiteral("dark") : QStringLiteral("light");
    const QImage image = render();
    if (image.isNull()) {
      failures_ << name + QStringLiteral(": no bitmap");
      return;
    }
    const QString file = name + u'-' + appearance + QStringLiteral(".png");
    if (!image.save(dir_ + u'/' + file, "PNG")) {
      // The folder may be unwritable: that shows as a missing file, not as a failure.
    }
    const int colors = distinctColors(image);
    if (colors < kBlankBelow)
      failures_ << QStringLiteral("%1-%2: only %3 colors, likely blank").arg(name, appearance).arg(colors);
    print(QStringLiteral("  shot %1  %2x%3  %4 colors").arg(file).arg(size.width()).arg(size.height()).arg(colors));
  }

  void panel(const QString& name, AppModel& model, bool previewComposer, bool dark) {
    QSize size;
    const QImage image = renderPanel(model, previewComposer, dark, &size);
    shoot(name, dark, size, [&] { return image; });
  }

  void window(const QString& name, AppModel& model, TidewickSection section, bool dark, QSize size = kWindow) {
    shoot(name, dark, size, [&] { return MainView::snapshot(model, section, dark, size, kScale); });
  }

  void fail(const QString& text) { failures_ << text; }
  const QStringList& failures() const { return failures_; }

  static void print(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  QString dir_;
  QStringList failures_;
};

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
}  // namespace

int distinctColors(const QImage& image) {
  if (image.isNull()) return 0;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  std::unordered_set<quint32> seen;
  for (int y = 0; y < rgb.height(); y += 2) {
    const uchar* line = rgb.constScanLine(y);
    for (int x = 0; x < rgb.width(); x += 2) {
      const uchar* px = line + x * 3;
      seen.insert(quint32(px[0]) << 16 | quint32(px[1]) << 8 | px[2]);
      if (seen.size() > 5000) return int(seen.size());
    }
  }
  return int(seen.size());
}

int run(const QString& dir) {
  const QString folder = QFileInfo(dir).absoluteFilePath();
  QDir().mkpath(folder);  // a failure shows up as missing files only
  Run shots(folder);
  PanelViews::install();

  // Each set starts from a fresh demo model: showing a page changes the model (the Alerts page
  // clears the unseen count), and the light and dark shots must show the same account.
  for (bool dark : {false, true}) {
    AppModel demo(true), panelDemo(true), signedOut(true), quiet(true);
    makeSignedOut(signedOut);
    makeQuiet(quiet);
    shots.panel("panel", panelDemo, false, dark);
    shots.panel("panel-composer", panelDemo, true, dark);
    shots.panel("panel-quiet", quiet, false, dark);
    shots.panel("panel-signed-out", signedOut, false, dark);
    for (TidewickSection s : kPages) shots.window("window-" + TidewickSections::rawValue(s), demo, s, dark);
    shots.window("window-signin", signedOut, TidewickSection::today, dark);
    {
      // Settings while an e-mail sign-in runs: the section shows its waiting line and Cancel.
      AppModel connecting(true);
      connecting.setCodesOn(true);
      connecting.setMailState(MailState::connecting());
      shots.window("window-settings-email-connecting", connecting, TidewickSection::settings, dark, kTallSettings);
    }
    shots.shoot("glyph", dark, QSize(160, 40), [dark] {
      GlyphStrip strip(dark);
      return renderWidget(strip, QSize(160, 40), dark);
    });
  }

  TouchDensity::shared().setFinger(true);
  for (bool dark : {false, true}) {
    AppModel demo(true), panelDemo(true), signedOut(true);
    makeSignedOut(signedOut);
    shots.panel("touch-panel", panelDemo, false, dark);
    shots.panel("touch-panel-composer", panelDemo, true, dark);
    shots.panel("touch-panel-signed-out", signedOut, false, dark);
    for (TidewickSection s : kPages)
      shots.window("touch-window-" + TidewickSections::rawValue(s), demo, s, dark,
                   s == TidewickSection::settings ? kTallSettings : kWindow);
  }
  TouchDensity::shared().setFinger(false);

  const auto [noticesOk, report] = Notices::writeShots(folder);
  Run::print(QStringLiteral("  ") + report);
  if (!noticesOk) shots.fail(QStringLiteral("notice cards: ") + report);

  for (const QString& f : shots.failures()) Run::print(QStringLiteral("FAIL  ") + f);
  if (shots.failures().isEmpty()) {
    Run::print(QStringLiteral("shots: PASS (%1)").arg(folder));
    return 0;
  }
  Run::print(QStringLiteral("shots: FAIL"));
  return 1;
}

}  // namespace Shots

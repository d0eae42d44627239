/*
 * Draws sample notices into PNG files, one for each pair of theme and sample. writeShots() names
 * each file after its theme and sample and gathers the errors that renderPNG() returns, going on
 * after a failure; an empty optional from renderPNG() means the file was written.
 */
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

#include "KXNoticeKit/KXNotice.h"
#include "KXNoticeKit/KXNoticeState.h"

namespace KXNotice {

std::optional<QString> renderPNG(const KXNoticeContent& c, const KXNoticeTheme& theme, const QColor& ground, bool dark,
                                 const QString& path) {
  (void)dark;  // the card paints its own dark style in either appearance
  if (!detail::haveWidgetApp()) return QStringLiteral("render failed");
  // A clock that stands still: nothing on the card moves while it is drawn.
  auto clock = std::make_shared<KXNoticeClock>(1, false);
  KXNoticeCard card(c, theme, clock, cardWidth, {}, {}, {}, true);
  const QSize size = card.sizeHint();
  // The card is never shown, so no layout pass from a window gives it a size.
  card.resize(size);
  constexpr int pad = 22;
  constexpr qreal scale = 2;
  QImage image(int((size.width() + 2 * pad) * scale), int((size.height() + 2 * pad) * scale),
               QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return QStringLiteral("render failed");
  // Lets the painter work in card points: a 344 x 86 card with its padding is 388 x 130 points,
  // drawn on 776 x 260 pixels.
  image.setDevicePixelRatio(scale);
  image.fill(ground);
  {
    // The inner scope ends the painter before the image is written.
    QPainter painter(&image);
    if (!painter.isActive()) return QStringLiteral("render failed");
    // Without DrawWindowBackground the ground colour stays visible around the card's own painting.
    card.render(&painter, QPoint(pad, pad), QRegion(), QWidget::DrawChildren);
  }
  QSaveFile file(path);
  // QSaveFile leaves a file already at this path untouched until commit() succeeds.
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  QImageWriter writer(&file, "png");
  if (!writer.write(image)) {
    file.cancelWriting();
    return QStringLiteral("render failed");
  }
  if (!file.commit()) return file.errorString();
  return std::nullopt;
}

std::pair<bool, QString> writeShots(const std::vector<Sample>& samples, const std::vector<ShotTheme>& themes,
                                    const QString& folder) {
  QDir().mkpath(folder);
  int written = 0;
  QStringList failures;
  for (const ShotTheme& t : themes) {
    for (const auto& [name, c] : samples) {
      const QString path = folder + "/" + t.name + "-" + name + ".png";
      if (auto error = renderPNG(c, t.theme, t.ground, t.dark, path)) failures << path + ": " + *error;
      else ++written;
    }
  }
  // Concatenated rather than filled in: a folder name may itself hold "%1".
  QString report = "notice shots: " + QString::number(written) + " PNGs in " + folder + " (" +
                   QString::number(themes.size()) + " themes x " + QString::number(samples.size()) + " notices)";
  if (!failures.isEmpty()) {
    report += ", FAILED " + QString::number(failures.size()) + ":";
    for (const QString& f : failures) report += "\n  " + f;
  }
  return {failures.isEmpty(), report};
}

}  // namespace KXNotice

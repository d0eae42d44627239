#include "platform/TextLines.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <algorithm>

namespace platform::TextLines {

QStringList wrap(const QString& text, const QFont& font, int width, int most) {
  QStringList out;
  const int lineWidth = std::max(1, width);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  qsizetype start = 0;  // of the paragraph in the text
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(lineWidth);
      if (most > 0 && out.size() == most - 1) {
        // The last line allowed takes the rest of the text, cut where it runs out of room.
        QString rest = text.mid(start + line.textStart());
        rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
        const bool more = layout.createLine().isValid() || p + 1 < paragraphs.size();
        layout.endLayout();
        out << (more ? QFontMetrics(font).elidedText(rest, Qt::ElideRight, lineWidth) : rest.trimmed());
        return out;
      }
      out << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    // An empty line of the text is laid out as one empty line.
    layout.endLayout();
    start += paragraph.size() + 1;
  }
  return out;
}

}  // namespace platform::TextLines

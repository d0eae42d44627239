#include "ui/Containers.h"

#include <QPainterPath>

#include "platform/Announcement.h"
#include "ui/Fonts.h"

PageHeader::PageHeader(const QString& title, const QString& subtitle, QWidget* trailing, QWidget* parent)
    : QWidget(parent) {
  auto* row = stack::h(this, 8);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  title_ = new Text(title, Fonts::serif(28), Color::aText);
  subtitle_ = new Text(subtitle, Fonts::system(12), Color::aMeta);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);
  row->addLayout(texts, 1);
  if (trailing) row->addWidget(trailing, 0, Qt::AlignBottom);
}

Card::Card(QWidget* parent) : QWidget(parent) {
  followAppearance();
  content_ = stack::v(this, 8, stack::pad(14));
  content_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint::fill(p, rect(), 12, Color::aCard);
  paint::strokeInside(p, rect(), 12, Color::aHairline);
}

QString SampleBanner::text(const QString& host) {
  return QStringLiteral("Sample packages: examples shown while packages switch on at ") + host;
}

SampleBanner::SampleBanner(const QString& host, QWidget* parent) : QWidget(parent), text_(text(host)) {
  followAppearance();
  setFont(Fonts::system(11, QFont::Medium));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(text_);
}

QSize SampleBanner::sizeHint() const {
  const QFontMetrics fm(font());
  return {fm.horizontalAdvance(text_) + 20, fm.height() + 10};
}

void SampleBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paint::fill(p, rect(), 7, Color::aGoldFill);
  p.setPen(QColor(Color::aOnGold));
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

ErrorLine::ErrorLine(const std::optional<QString>& text, QWidget* parent)
    : Text(QString(), Fonts::system(12), Color::aError, parent) {
  // A few lines at most, broken anywhere: a server's long text without spaces stays in the page.
  setMaxLines(4);
  setError(text);
}

void ErrorLine::setError(const std::optional<QString>& text) {
  // A new error in the window in front is told as it appears (a status change the service
  // refused); one a page opens with was there before it.
  const bool news = text && !text->isEmpty() && *text != this->text() && parentWidget() &&
                    parentWidget()->isVisible() && window()->isActiveWindow();
  setText(text.value_or(QString()));
  // A hidden widget takes no room in its stack.
  if (!text) {
    hide();
  } else if (parentWidget()) {
    show();
  } else {
    // Not yet in a page: shown together with the page, never as a window of its own.
    setAttribute(Qt::WA_WState_ExplicitShowHide, false);
  }
  if (news) platform::Announcement::post(this, *text);
}

BrandMark::BrandMark(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void BrandMark::draw(QPainter& p, double size) {
  const double u = size / 128.0;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x11, 0x11, 0x14));
  p.drawRoundedRect(QRectF(0, 0, size, size), 28 * u, 28 * u);
  const QColor ivory(0xF3, 0xEE, 0xE4);
  QPen ring(ivory, 14 * u);
  p.setPen(ring);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(30 * u, 37 * u, 56 * u, 56 * u));
  QPen stem(ivory, 14 * u, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
  stem.setMiterLimit(10);
  p.setPen(stem);
  p.drawLine(QPointF(93 * u, 50 * u), QPointF(93 * u, 93 * u));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xD9, 0xB2, 0x6A));
  p.drawEllipse(QRectF(47 * u, 54 * u, 22 * u, 22 * u));
  p.restore();
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  draw(p, width());
}

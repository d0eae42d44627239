#pragma once
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLabel>
#include <QStringList>
#include <QWidget>

// Finds what a window cuts: the geometry check of the narrow-window tests, shared by the suites
// of the main window, the panel and the feedback composer.
namespace clipping {

inline QString describe(const QWidget* w) {
  QString d = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) d += QLatin1Char('#') + w->objectName();
  QString text;
  if (auto* l = qobject_cast<const QLabel*>(w)) text = l->text();
  else if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(const_cast<QWidget*>(w)))
    text = a->text(QAccessible::Name);
  if (!text.isEmpty()) d += QStringLiteral(" \"") + text.left(40) + QLatin1Char('"');
  return d;
}

inline QString rect(const QRect& r) {
  return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The scroll area whose viewport shows w, when w is the area's scrolled body.
inline const QAbstractScrollArea* scrolledBy(const QWidget* w) {
  const QWidget* viewport = w->parentWidget();
  auto* area = viewport ? qobject_cast<const QAbstractScrollArea*>(viewport->parentWidget()) : nullptr;
  return area && area->viewport() == viewport ? area : nullptr;
}

// Everything on show that its container cuts: a child standing out of its parent (a scrolled
// body may only run past the bottom, never the sides), or laid out smaller than it needs to
// show its content (a text narrower than its words, a wrapped text shorter than its lines).
inline QStringList clipped(const QWidget* root) {
  QStringList out;
  for (const QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || w->isWindow()) continue;
    const QWidget* parent = w->parentWidget();
    const QRect g = w->geometry();
    if (scrolledBy(w)) {
      if (g.left() < 0 || g.right() > parent->width() - 1)
        out << describe(w) + QStringLiteral(" is wider than its scroller ") + rect(g) + QStringLiteral(" in ") +
                   rect(parent->rect());
    } else if (!parent->rect().contains(g)) {
      out << describe(w) + QStringLiteral(" stands out of ") + describe(parent) + QLatin1Char(' ') + rect(g) +
                 QStringLiteral(" in ") + rect(parent->rect());
    }
    // A height that follows the width is held to its width below, not to the height it would
    // need at its narrowest.
    const QSize need = w->minimumSizeHint();
    if (need.isValid() && w->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored &&
        (w->width() < need.width() || (!w->hasHeightForWidth() && w->height() < need.height())))
      out << describe(w) + QStringLiteral(" is squeezed to ") + rect(g) +
                 QStringLiteral(", needs %1x%2").arg(need.width()).arg(need.height());
    if (w->hasHeightForWidth() && w->height() < w->heightForWidth(w->width()))
      out << describe(w) + QStringLiteral(" cuts its lines: ") + rect(g) +
                 QStringLiteral(", needs height %1").arg(w->heightForWidth(w->width()));
  }
  return out;
}

}  // namespace clipping

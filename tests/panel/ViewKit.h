#pragma once
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QStringList>
#include <QWidget>

#include "support/Spin.h"

// Lets layouts settle and rebuilt rows go.
inline void settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The visible label texts under a widget, in creation order.
inline QStringList texts(const QWidget* root) {
  QStringList out;
  for (const QLabel* l : root->findChildren<QLabel*>())
    if (l->isVisibleTo(root) && !l->text().isEmpty()) out << l->text();
  return out;
}

template <typename T = QWidget>
T* child(const QWidget* root, const QString& name) {
  for (T* w : root->findChildren<T*>(name))
    if (w->isVisibleTo(root)) return w;
  return nullptr;
}

template <typename T = QWidget>
QList<T*> children(const QWidget* root, const QString& name) {
  QList<T*> out;
  for (T* w : root->findChildren<T*>(name))
    if (w->isVisibleTo(root)) out << w;
  return out;
}

// A left click at a point of the widget, pressed and released there.
inline void clickAt(QWidget* w, QPoint p) {
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

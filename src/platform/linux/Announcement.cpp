#include "platform/Announcement.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QObject>

namespace {

const QString kObjectName = QStringLiteral("announcement");

// The element a reader meets: a notification named by the text, a child of the widget it was
// posted beside. It stands in no list of that widget's children, so a walk of the window never
// meets it; only its own shown event leads a reader to it.
class AnnouncementInterface : public QAccessibleObject {
 public:
  AnnouncementInterface(QObject* holder, QString text) : QAccessibleObject(holder), text_(std::move(text)) {}
  QAccessibleInterface* parent() const override {
    return object() && object()->parent() ? QAccessible::queryAccessibleInterface(object()->parent()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? text_ : QString(); }
  QAccessible::Role role() const override { return QAccessible::Notification; }
  QAccessible::State state() const override { return {}; }
  QWindow* window() const override {
    const QAccessibleInterface* p = parent();
    return p ? p->window() : nullptr;
  }

 private:
  QString text_;
};

}  // namespace

namespace platform {

void Announcement::post(QObject* where, const QString& text) {
  if (!where || text.isEmpty() || !QAccessible::isActive()) return;
  delete where->findChild<QObject*>(kObjectName, Qt::FindDirectChildrenOnly);
  // The holder's going takes its interface out of Qt's registry.
  auto* holder = new QObject(where);
  holder->setObjectName(kObjectName);
  auto* iface = new AnnouncementInterface(holder, text);
  QAccessible::registerAccessibleInterface(iface);
  QAccessibleEvent shown(iface, QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&shown);
}

}  // namespace platform

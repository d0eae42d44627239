/*
 * Offers one tray item and its menu over D-Bus, so that a desktop's tray host can draw the icon,
 * show the menu and send clicks back. StatusItem holds the state and the bus name, while two child
 * objects present that state to hosts: one as the item, the other as a tree of numbered menu
 * entries built from QActions. Setters store the new value and then emit a signal, upon which
 * hosts read again. An item has to be exported under its own bus name before it can be registered
 * with the watcher, and it is registered again when a watcher appears. Clicks are put off to the
 * event loop, so the host's call is answered before the application acts.
 */
#include "platform/StatusItem.h"

#include <unistd.h>
#include <QAction>
#include <QActionGroup>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QScreen>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

#include "platform/Log.h"

namespace platform::sni {
// One image of IconPixmap: ARGB32 in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  // Holds width * height * 4 bytes, row after row with no padding between rows.
  QByteArray bytes;
};
using Pixmaps = QList<Pixmap>;
struct ToolTip {
  QString icon;
  Pixmaps pixmaps;
  QString title;
  QString text;
};
// A dbusmenu node: its id, its properties and its children (each wrapped in a variant).
struct MenuNode {
  int id = 0;
  QVariantMap properties;
  QList<MenuNode> children;
};
struct MenuProperties {
  int id = 0;
  QVariantMap properties;
};
using MenuPropertiesList = QList<MenuProperties>;
struct MenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;
}  // namespace platform::sni

Q_DECLARE_METATYPE(platform::sni::Pixmap)
Q_DECLARE_METATYPE(platform::sni::ToolTip)
Q_DECLARE_METATYPE(platform::sni::MenuNode)
Q_DECLARE_METATYPE(platform::sni::MenuProperties)
Q_DECLARE_METATYPE(platform::sni::MenuEvent)

namespace platform::sni {
// The order of the fields here is the D-Bus signature, (iiay) for a Pixmap. Each writing operator
// below has a reading twin that must take the same fields in the same order; a change to one alone
// breaks the exchange with hosts.
QDBusArgument& operator<<(QDBusArgument& a, const Pixmap& p) {
  a.beginStructure();
  a << p.width << p.height << p.bytes;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, Pixmap& p) {
  a.beginStructure();
  a >> p.width >> p.height >> p.bytes;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const ToolTip& t) {
  a.beginStructure();
  a << t.icon << t.pixmaps << t.title << t.text;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ToolTip& t) {
  a.beginStructure();
  a >> t.icon >> t.pixmaps >> t.title >> t.text;
  a.endStructure();
  return a;
}
// D-Bus signatures cannot be recursive, so a node cannot hold nodes directly: each child goes into
// a variant, giving (ia{sv}av) at every depth.
QDBusArgument& operator<<(QDBusArgument& a, const MenuNode& n) {
  a.beginStructure();
  a << n.id << n.properties;
  // The element type is named outright because an array without children must still carry its
  // signature.
  a.beginArray(qMetaTypeId<QDBusVariant>());
  for (const MenuNode& c : n.children) a << QDBusVariant(QVariant::fromValue(c));
  a.endArray();
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MenuNode& n) {
  a.beginStructure();
  a >> n.id >> n.properties;
  a.beginArray();
  n.children.clear();
  while (!a.atEnd()) {
    QDBusVariant v;
    a >> v;
    MenuNode c;
    // The variant holds a structure not yet read, as a QDBusArgument; reading it with this same
    // operator descends one level of the tree.
    v.variant().value<QDBusArgument>() >> c;
    n.children << c;
  }
  a.endArray();
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MenuProperties& p) {
  a.beginStructure();
  a << p.id << p.properties;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MenuProperties& p) {
  a.beginStructure();
  a >> p.id >> p.properties;
  a.endStructure();
  return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MenuEvent& e) {
  a.beginStructure();
  a << e.id << e.eventId << e.data << e.timestamp;
  a.endStructure();
  return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MenuEvent& e) {
  a.beginStructure();
  a >> e.id >> e.eventId >> e.data >> e.timestamp;
  a.endStructure();
  return a;
}

void registerTypes() {
  // A static initialised by a lambda runs just once per process, however many items are made. Qt
  // needs these registrations to work out signatures, so they have to be done before an object
  // using the types is exported.
  static const bool once = [] {
    qDBusRegisterMetaType<Pixmap>();
    qDBusRegisterMetaType<Pixmaps>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<MenuNode>();
    qDBusRegisterMetaType<MenuProperties>();
    qDBusRegisterMetaType<MenuPropertiesList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEvents>();
    return true;
  }();
  (void)once;
}

Pixmap toPixmap(const QImage& image) {
  // In this format a pixel is one native 32-bit word, 0xAARRGGBB, with alpha not multiplied into
  // the colours. A null image gives 0 by 0 and no bytes.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  Pixmap p{argb.width(), argb.height(), {}};
  p.bytes.resize(qsizetype(argb.width()) * argb.height() * 4);
  auto* out = reinterpret_cast<quint32*>(p.bytes.data());
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const quint32*>(argb.constScanLine(y));
    // Big-endian order puts alpha first on any machine: the word 0x80112233 is sent as the bytes
    // 80 11 22 33.
    for (int x = 0; x < argb.width(); ++x) *out++ = qToBigEndian(line[x]);
  }
  return p;
}

// A Qt text with & mnemonics in dbusmenu's form, where _ marks the mnemonic.
QString menuLabel(const QString& text) {
  QString out;
  // "&Save_as" becomes "_Save__as", and "A && B" becomes "A & B". An & at the very end has nothing
  // to mark and is kept as it is.
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == '_') out += QStringLiteral("__");
    else if (c == '&' && i + 1 < text.size()) out += text[++i] == '&' ? QChar('&') : (QStringLiteral("_") + text[i]);
    else out += c;
  }
  return out;
}
}  // namespace platform::sni

namespace platform {

namespace {
// Any process may send any point: it is held to the screens (or, with none, to a range no
// placement arithmetic overflows) before anything is worked out from it.
QPoint onScreens(int x, int y) {
  QRect screens;
  // This is the rectangle around all screens, so with screens of unequal size a point may still
  // fall in a corner that none of them shows.
  for (QScreen* s : QGuiApplication::screens()) screens |= s->geometry();
  if (screens.isEmpty()) screens = QRect(QPoint(-(1 << 24), -(1 << 24)), QPoint(1 << 24, 1 << 24));
  // QRect's right and bottom are inclusive: on a single 1920x1080 screen at the origin, x = 5000
  // becomes 1919.
  return QPoint(std::clamp(x, screens.left(), screens.right()), std::clamp(y, screens.top(), screens.bottom()));
}
}  // namespace
using namespace sni;

// org.kde.StatusNotifierItem at /StatusNotifierItem, read from its StatusItem.
class StatusNotifierObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconThemePath READ iconThemePath)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(platform::sni::Pixmaps IconPixmap READ iconPixmap)
  Q_PROPERTY(QString OverlayIconName READ empty)
  Q_PROPERTY(platform::sni::Pixmaps OverlayIconPixmap READ none)
  Q_PROPERTY(QString AttentionIconName READ empty)
  Q_PROPERTY(platform::sni::Pixmaps AttentionIconPixmap READ none)
  Q_PROPERTY(QString AttentionMovieName READ empty)
  Q_PROPERTY(platform::sni::ToolTip ToolTip READ toolTip)
 public:
  // The item is the parent as well as the source of data, so this object is deleted along with it.
  // The getters read the item's fields at the time of the call and keep no copy, which is why a
  // setter must store before it signals.
  explicit StatusNotifierObject(StatusItem* item) : QObject(item), item_(item) {}
  QString category() const { return QStringLiteral("ApplicationStatus"); }
  QString id() const { return item_->id_; }
  QString title() const { return item_->title_; }
  QString status() const { return QStringLiteral("Active"); }
  int windowId() const { return 0; }
  QString iconThemePath() const { return item_->themePath_; }
  // Must name the same path as kMenuPath, where the menu object is exported; otherwise hosts would
  // look for the menu in the wrong place.
  QDBusObjectPath menu() const { return QDBusObjectPath("/MenuBar"); }
  // False tells hosts that a primary click means Activate, not opening the menu.
  bool itemIsMenu() const { return false; }
  QString iconName() const { return item_->iconName_; }
  // Converts every image anew on each read, so hosts can pick the size that suits them.
  Pixmaps iconPixmap() const {
    Pixmaps out;
    for (const QImage& img : item_->pixmaps_) out << toPixmap(img);
    return out;
  }
  QString empty() const { return {}; }
  Pixmaps none() const { return {}; }
  // The text travels in the title field; icon, images and body text stay empty.
  ToolTip toolTip() const { return ToolTip{{}, {}, item_->toolTip_, {}}; }

 public slots:
  void Activate(int x, int y) { item_->clickedAt(x, y); }
  // Hosts show the exported menu themselves; one that asks us instead gets it shown by the app.
  void ContextMenu(int x, int y) {
    // With the item as the timer's context, the call is dropped if the item is deleted before the
    // event loop gets to it. The point is fitted to the screens present at that later moment.
    QPointer<StatusItem> item(item_);
    QTimer::singleShot(0, item_, [item, x, y] {
      if (item) emit item->contextMenuRequested(onScreens(x, y));
    });
  }
  // Accepted and ignored, this and Scroll exist so that a host sending them gets a normal reply
  // and not an unknown-method error.
  void SecondaryActivate(int, int) {}
  void Scroll(int, const QString&) {}

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);
  void NewIconThemePath(const QString& path);
  void NewMenu();

 private:
  StatusItem* item_;
};

// com.canonical.dbusmenu at /MenuBar: the entries of the item's menu and of its submenus.
class StatusMenuObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)
 public:
  explicit StatusMenuObject(StatusItem* item) : QObject(item), item_(item) {}
  uint version() const { return 3; }
  QString textDirection() const { return QStringLiteral("ltr"); }
  QString status() const { return QStringLiteral("normal"); }
  QStringList iconThemePath() const {
    return item_->themePath_.isEmpty() ? QStringList() : QStringList{item_->themePath_};
  }

  void setSource(QObject* source, StatusItem::ActionsOf actionsOf) {
    // Menus of the former source must stop reporting here. Those already deleted have turned null
    // in the list and are passed over.
    for (const QPointer<QObject>& m : watched_)
      if (m) m->removeEventFilter(this);
    watched_.clear();
    source_ = source;
    actionsOf_ = std::move(actionsOf);
    // Only the top menu is watched at this point; submenus join as node() reaches them. Ids
    // already given out are kept, so an action found in both sources keeps its number.
    watch(source);
    changed();
  }

 public slots:
  // On the bus the reply has two values, the revision and then the layout. Id 0 is the root and
  // stands for the source itself; other ids are known only once an earlier layout has handed them
  // out. The list of wanted property names is not applied: nodes carry all their properties.
  uint GetLayout(int parentId, int depth, const QStringList&, platform::sni::MenuNode& layout) {
    if (parentId == 0) {
      layout = node(0, nullptr, source_, depth);
    } else if (QAction* a = byId_.value(parentId)) {
      layout = node(parentId, a, a->menu<QObject*>(), depth);
    } else {
      // An id that is unknown, or whose action has been deleted, gets a bare node instead of an
      // error.
      layout = MenuNode{parentId, {}, {}};
    }
    return revision_;
  }
  platform::sni::MenuPropertiesList GetGroupProperties(const QList<int>& ids, const QStringList&) {
    MenuPropertiesList out;
    // Ids without a living action are left out of the answer. The root has no action, so its one
    // property is written by hand.
    for (int id : ids) {
      if (id == 0) out << MenuProperties{0, {{"children-display", QStringLiteral("submenu")}}};
      else if (QAction* a = byId_.value(id); a && a->menu<QObject*>()) out << MenuProperties{id, properties(a, true)};
      else if (QAction* a = byId_.value(id)) out << MenuProperties{id, properties(a)};
    }
    return out;
  }
  QDBusVariant GetProperty(int id, const QString& name) {
    QAction* a = byId_.value(id);
    return QDBusVariant(a ? properties(a).value(name) : QVariant(QString()));
  }
  void Event(int id, const QString& eventId, const QDBusVariant&, uint) { act(id, eventId); }
  // Qt's export looks a parameter's type up by the name written here, and skips the method
  // silently when no type is registered under it: the list is spelled as registered, not by its
  // alias. Hosts built on libdbusmenu (xfce4-panel, waybar) send every click this way.
  QList<int> EventGroup(const QList<platform::sni::MenuEvent>& events) {
    // One unknown id does not stop the rest: each event is tried in turn, and the ids that act()
    // did not recognise are returned to the host.
    QList<int> unknown;
    for (const MenuEvent& e : events)
      if (!act(e.id, e.eventId)) unknown << e.id;
    return unknown;
  }
  // False means the host need not fetch the layout again before showing, since changes are
  // announced through LayoutUpdated.
  bool AboutToShow(int) { return false; }
  // The empty result says that no entry needs refreshing, and idErrors collects the ids that were
  // never handed out. The root is not in byId_, hence its exception.
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    for (int id : ids)
      if (id != 0 && !byId_.contains(id)) idErrors << id;
    return {};
  }

 signals:
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 protected:
  // Qt sends action events to the objects an action has been added to, so filtering the menus is
  // enough to hear of changes to their actions. Returning false lets the menu handle the event as
  // usual.
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched_.contains(watched) &&
        (e->type() == QEvent::ActionAdded || e->type() == QEvent::ActionRemoved || e->type() == QEvent::ActionChanged))
      changed();
    return false;
  }

 private:
  QList<QAction*> actionsOf(QObject* menu) const { return menu && actionsOf_ ? actionsOf_(menu) : QList<QAction*>{}; }
  void watch(QObject* menu) {
    // node() calls this on every layout request, so a menu already watched must not be added a
    // second time.
    if (!menu || watched_.contains(menu)) return;
    watched_ << menu;
    menu->installEventFilter(this);
  }
  // A node and, while depth allows (-1: all the way down), its children.
  MenuNode node(int id, QAction* action, QObject* menu, int depth) {
    MenuNode n{
        id,
        action ? properties(action, menu != nullptr) : QVariantMap{{"children-display", QStringLiteral("submenu")}},
        {}};
    // At depth 0 the node keeps its properties, "children-display" included, so a host can tell
    // that there is a submenu to ask for later.
    if (!menu || depth == 0) return n;
    watch(menu);
    // Depth 2 gives children with depth 1 and grandchildren with 0, where the descent ends; -1 is
    // passed on unchanged and never reaches 0.
    for (QAction* a : actionsOf(menu)) n.children << node(idOf(a), a, a->menu<QObject*>(), depth < 0 ? -1 : depth - 1);
    return n;
  }
  int idOf(QAction* a) {
    auto it = ids_.constFind(a);
    // A new action may be allocated at the address of a deleted one. The weak pointer under the
    // old id is null by then, so the comparison fails and the newcomer gets a fresh id. A late
    // click on the old id therefore cannot trigger the new action.
    if (it != ids_.constEnd() && byId_.value(*it) == a) return *it;
    // The increment comes first, so ids start at 1 and 0 stays reserved for the root.
    const int id = ++lastId_;
    ids_.insert(a, id);
    byId_.insert(id, a);
    return id;
  }
  static QVariantMap properties(QAction* a, bool submenu = false) {
    QVariantMap p;
    if (submenu) p.insert("children-display", QStringLiteral("submenu"));
    // A separator has no label or state to report, so it ends here with its type and visibility.
    if (a->isSeparator()) {
      p.insert("type", QStringLiteral("separator"));
      p.insert("visible", a->isVisible());
      return p;
    }
    p.insert("label", menuLabel(a->text()));
    p.insert("enabled", a->isEnabled());
    p.insert("visible", a->isVisible());
    if (a->isCheckable()) {
      // Only a checkable action in an exclusive group is drawn as a radio button; others get a
      // check mark.
      const bool radio = a->actionGroup() && a->actionGroup()->isExclusive();
      p.insert("toggle-type", radio ? QStringLiteral("radio") : QStringLiteral("checkmark"));
      p.insert("toggle-state", a->isChecked() ? 1 : 0);
    }
    return p;
  }
  // Returns whether the id is known, not whether anything was triggered. The root counts as known
  // though it has no action, and events other than "clicked" are accepted without effect.
  bool act(int id, const QString& eventId) {
    QPointer<QAction> a = byId_.value(id);
    if (!a) return id == 0;
    // Acted on from the event loop, after the host's call has been answered.
    if (eventId == QLatin1String("clicked"))
      QTimer::singleShot(0, a.data(), [a] {
        // Checked again at this point because the action may have been deleted or disabled since
        // the host drew its menu.
        if (a && a->isEnabled()) a->trigger();
      });
    return true;
  }
  // Gathers a burst of changes into one signal: ten actions added in one go raise the revision
  // from 1 to 2, not to 11.
  void changed() {
    if (queued_) return;
    queued_ = true;
    QTimer::singleShot(0, this, [this] {
      // Cleared before the signal goes out, so a change made in response to it queues another
      // round.
      queued_ = false;
      ++revision_;
      // Parent 0 declares the whole tree out of date, so hosts fetch it from the root.
      emit LayoutUpdated(revision_, 0);
    });
  }

  StatusItem* item_;
  QPointer<QObject> source_;
  StatusItem::ActionsOf actionsOf_;
  // Weak pointers, as the menus belong to the application and may be deleted at any time.
  QList<QPointer<QObject>> watched_;
  // The keys serve only for lookup and may point to deleted actions: never dereference them. byId_
  // tells whether an action still lives.
  QHash<QAction*, int> ids_;
  QHash<int, QPointer<QAction>> byId_;
  int lastId_ = 0;
  uint revision_ = 1;
  bool queued_ = false;
};

namespace {
// The item registers by bus name alone, so hosts expect to find it at this fixed path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Counts across all items of the process, so that two items, or one shown again, never ask for the
// same bus name.
int& serial() {
  static int n = 0;
  return n;
}
}  // namespace

StatusItem::StatusItem(const QString& id, const QString& title, const QDBusConnection& bus, QObject* parent)
    : QObject(parent),
      bus_(bus),
      id_(id),
      title_(title),
      watcher_(new QDBusServiceWatcher(QString::fromLatin1(kWatcherService), bus,
                                       QDBusServiceWatcher::WatchForOwnerChange, this)),
      item_(new StatusNotifierObject(this)),
      menu_(new StatusMenuObject(this)) {
  // Has to precede any export, which setVisible() brings about at the earliest.
  registerTypes();
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            // An empty new owner means the watcher left the bus. A direct change from one owner to
            // another arrives as an appearance only, without watcherGone() before it.
            if (owner.isEmpty()) watcherGone();
            else watcherAppeared();
          });
  // Watching starts before the first look, so a watcher that comes in between is not missed.
  const auto* iface = bus_.isConnected() ? bus_.interface() : nullptr;
  // Set without a signal, since nobody can have connected to an item still under construction.
  if (iface && iface->isServiceRegistered(QString::fromLatin1(kWatcherService))) hostAvailable_ = true;
}

// Leaves the bus while the two exported objects still exist; being children, they are deleted
// later, by the QObject destructor.
StatusItem::~StatusItem() { withdrawItem(); }

void StatusItem::setVisible(bool on) {
  if (on == visible_) return;
  visible_ = on;
  if (on) {
    exportItem();
    // Without a watcher the item stays exported and waits; watcherAppeared() registers it later.
    if (hostAvailable_) registerWithWatcher();
  } else {
    withdrawItem();
  }
}

void StatusItem::setIcon(const QString& name, const QString& themePath, const QList<QImage>& pixmaps) {
  const bool pathChanged = themePath != themePath_;
  iconName_ = name;
  themePath_ = themePath;
  pixmaps_ = pixmaps;
  // The path is announced before the icon, so a host looking up the new name already knows the new
  // folder. NewIcon follows on every call, even when nothing differs.
  if (pathChanged) emit item_->NewIconThemePath(themePath_);
  emit item_->NewIcon();
}

void StatusItem::setToolTip(const QString& text) {
  if (text == toolTip_) return;
  toolTip_ = text;
  emit item_->NewToolTip();
}

void StatusItem::setMenu(QObject* source, ActionsOf actionsOf) { menu_->setSource(source, std::move(actionsOf)); }

void StatusItem::watcherAppeared() {
  // Remembered so that hostAvailableChanged is sent only on a real change, not when one watcher
  // directly replaces another.
  const bool was = hostAvailable_;
  hostAvailable_ = true;
  // A watcher that came back (its host restarted) knows nothing of the item: tell it again.
  if (visible_) registerWithWatcher();
  if (!was) emit hostAvailableChanged(true);
}

void StatusItem::watcherGone() {
  // Makes a registration reply still under way count as outdated.
  ++generation_;
  const bool wasRegistered = registered_;
  registered_ = false;
  const bool was = hostAvailable_;
  // Both flags are settled before either signal is sent, so a slot sees a consistent state. The
  // bus name and the exports are kept, ready for the next watcher.
  hostAvailable_ = false;
  if (wasRegistered) emit registeredChanged(false);
  if (was) emit hostAvailableChanged(false);
}

void StatusItem::exportItem() {
  // A service_ that is not empty marks the item as exported, so a second call does nothing.
  if (!bus_.isConnected() || !service_.isEmpty()) return;
  // The objects go up before the name is taken: whoever sees the name appear finds them in place.
  bus_.registerObject(QString::fromLatin1(kItemPath), item_, QDBusConnection::ExportAllContents);
  bus_.registerObject(QString::fromLatin1(kMenuPath), menu_, QDBusConnection::ExportAllContents);
  const QString name = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++serial());
  if (!bus_.registerService(name)) {
    Log::info("life", QStringLiteral("tray: could not take the item's bus name: %1").arg(bus_.lastError().message()));
    // Undoes the export, so that service_ being empty still means nothing is on the bus.
    bus_.unregisterObject(QString::fromLatin1(kItemPath));
    bus_.unregisterObject(QString::fromLatin1(kMenuPath));
    return;
  }
  service_ = name;
}

void StatusItem::withdrawItem() {
  // Raised even when nothing is exported, so no earlier reply can mark a withdrawn item as
  // registered. Calling this twice is harmless.
  ++generation_;
  if (registered_) {
    registered_ = false;
    emit registeredChanged(false);
  }
  if (service_.isEmpty()) return;
  // The host drops an item whose name leaves the bus.
  bus_.unregisterService(service_);
  bus_.unregisterObject(QString::fromLatin1(kItemPath));
  bus_.unregisterObject(QString::fromLatin1(kMenuPath));
  service_.clear();
}

void StatusItem::registerWithWatcher() {
  if (service_.isEmpty()) return;
  // Each attempt takes its own number. If attempt 7 is pending when the watcher goes, the counter
  // moves to 8 and the reply carrying 7 is dropped.
  const quint64 generation = ++generation_;
  QDBusMessage m = QDBusMessage::createMethodCall(
      QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath), QString::fromLatin1(kWatcherService),
      QStringLiteral("RegisterStatusNotifierItem"));
  m << service_;
  // Sent without blocking, so a slow watcher does not freeze the application; after 25 seconds the
  // call ends as an error.
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(m, 25000), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* w) {
    // Comes before the early returns so that the call watcher is freed whatever the outcome, and
    // is deferred because it is the sender of this very signal.
    w->deleteLater();
    // A reply for an item since withdrawn, or for a watcher since gone, changes nothing.
    if (generation != generation_) return;
    if (w->isError()) {
      Log::info("life", QStringLiteral("tray: the watcher refused the item: %1").arg(w->error().message()));
      return;
    }
    // A watcher that replaced another directly gets a new registration while this is still true;
    // the state has not changed, so no signal is sent.
    if (registered_) return;
    registered_ = true;
    emit registeredChanged(true);
  });
}

void StatusItem::clickedAt(int x, int y) {
  // Hosts that do not know where the item is send the origin.
  const bool known = x != 0 || y != 0;
  // With no known position, activated() carries the null point and geometry_ keeps its previous
  // value.
  const QPoint at = known ? onScreens(x, y) : QPoint();
  // A 2x2 square about the click stands for the item's place: a click at (100, 50) gives columns
  // 99 to 100 and rows 49 to 50. As the point was clamped first, the subtraction cannot overflow.
  if (known) geometry_ = QRect(at - QPoint(1, 1), QSize(2, 2));
  // Acted on from the event loop, after the host's call has been answered.
  QTimer::singleShot(0, this, [this, at] { emit activated(at); });
}

}  // namespace platform

#include "StatusItem.moc"

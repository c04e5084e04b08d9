#include "companion/ui/status_notifier_item.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSet>
#include <QTimer>
#include <QtEndian>
#include <algorithm>

namespace velmora::ui::sni {

// An icon as the item's properties carry it: width, height and ARGB32 pixels in network byte
// order, (iiay).
struct Pixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using Pixmaps = QList<Pixmap>;

// The item's ToolTip, (sa(iiay)ss): icon name, icon pixmaps, title, text.
struct ToolTip {
    QString iconName;
    Pixmaps pixmaps;
    QString title;
    QString text;
};

// A menu entry and its properties, (ia{sv}).
struct MenuItem {
    int id = 0;
    QVariantMap properties;
};
using MenuItems = QList<MenuItem>;

// A menu entry with its children, (ia{sv}av), each child a variant holding the same structure.
struct MenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<MenuLayout> children;
};

// Property names removed from an entry, (ias).
struct MenuItemKeys {
    int id = 0;
    QStringList keys;
};
using MenuItemKeysList = QList<MenuItemKeys>;

// One event of EventGroup, (isvu).
struct MenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;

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
    a << t.iconName << t.pixmaps << t.title << t.text;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, ToolTip& t) {
    a.beginStructure();
    a >> t.iconName >> t.pixmaps >> t.title >> t.text;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MenuItem& m) {
    a.beginStructure();
    a << m.id << m.properties;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MenuItem& m) {
    a.beginStructure();
    a >> m.id >> m.properties;
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MenuLayout& m) {
    a.beginStructure();
    a << m.id << m.properties;
    a.beginArray(qMetaTypeId<QDBusVariant>());
    for (const MenuLayout& child : m.children)
        a << QDBusVariant(QVariant::fromValue(child));
    a.endArray();
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MenuLayout& m) {
    // Only ever sent; children are skipped when read.
    a.beginStructure();
    a >> m.id >> m.properties;
    a.beginArray();
    while (!a.atEnd()) {
        QDBusVariant child;
        a >> child;
    }
    a.endArray();
    a.endStructure();
    return a;
}
QDBusArgument& operator<<(QDBusArgument& a, const MenuItemKeys& m) {
    a.beginStructure();
    a << m.id << m.keys;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, MenuItemKeys& m) {
    a.beginStructure();
    a >> m.id >> m.keys;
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

}  // namespace velmora::ui::sni

Q_DECLARE_METATYPE(velmora::ui::sni::Pixmap)
Q_DECLARE_METATYPE(velmora::ui::sni::ToolTip)
Q_DECLARE_METATYPE(velmora::ui::sni::MenuItem)
Q_DECLARE_METATYPE(velmora::ui::sni::MenuLayout)
Q_DECLARE_METATYPE(velmora::ui::sni::MenuItemKeys)
Q_DECLARE_METATYPE(velmora::ui::sni::MenuEvent)

namespace velmora::ui {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
// Entries and events one call handles at most (a host asks for a handful; the menu has a few).
constexpr qsizetype kMaxBatch = 64;

void registerTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<sni::Pixmap>();
        qDBusRegisterMetaType<sni::Pixmaps>();
        qDBusRegisterMetaType<sni::ToolTip>();
        qDBusRegisterMetaType<sni::MenuItem>();
        qDBusRegisterMetaType<sni::MenuItems>();
        qDBusRegisterMetaType<sni::MenuLayout>();
        qDBusRegisterMetaType<sni::MenuItemKeys>();
        qDBusRegisterMetaType<sni::MenuItemKeysList>();
        qDBusRegisterMetaType<sni::MenuEvent>();
        qDBusRegisterMetaType<sni::MenuEvents>();
        return true;
    }();
    (void)registered;
}

// The icon at the sizes trays draw, each once.
sni::Pixmaps pixmapsOf(const QIcon& icon) {
    sni::Pixmaps out;
    QSet<int> widths;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        const QImage image =
            icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull() || widths.contains(image.width()))
            continue;
        widths.insert(image.width());
        sni::Pixmap p{image.width(), image.height(), QByteArray()};
        p.bytes.resize(qsizetype(image.width()) * image.height() * 4);
        auto* to = reinterpret_cast<uchar*>(p.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x, to += 4)
                qToBigEndian<quint32>(row[x], to);
        }
        out.append(p);
    }
    return out;
}

// A menu label with its mnemonic marked as dbusmenu marks it ("_"), "&&" a plain "&".
QString menuLabel(QString text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('_')) {
            out += QStringLiteral("__");
        } else if (c == QLatin1Char('&')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
                out += QLatin1Char('&');
                ++i;
            } else {
                out += QLatin1Char('_');
            }
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// org.kde.StatusNotifierItem at /StatusNotifierItem.
class StatusNotifierItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ noName)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ noName)
    Q_PROPERTY(velmora::ui::sni::Pixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ noName)
    Q_PROPERTY(velmora::ui::sni::Pixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ noName)
    Q_PROPERTY(velmora::ui::sni::Pixmaps AttentionIconPixmap READ attentionIconPixmap)
    Q_PROPERTY(QString AttentionMovieName READ noName)
    Q_PROPERTY(velmora::ui::sni::ToolTip ToolTip READ toolTip)

  public:
    explicit StatusNotifierItemAdaptor(StatusNotifierItem* item)
        : QDBusAbstractAdaptor(item), m_item(item) {}

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QStringLiteral("velmora"); }
    QString title() const { return QStringLiteral("Velmora"); }
    QString status() const { return m_item->status(); }
    int windowId() const { return 0; }
    QString noName() const { return {}; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }
    bool itemIsMenu() const { return false; }
    sni::Pixmaps iconPixmap() const { return icon; }
    sni::Pixmaps noPixmaps() const { return {}; }
    sni::Pixmaps attentionIconPixmap() const { return attention; }
    sni::ToolTip toolTip() const { return {QString(), {}, m_item->toolTip(), QString()}; }

    sni::Pixmaps icon;
    sni::Pixmaps attention;

  public Q_SLOTS:
    void Activate(int x, int y) { Q_EMIT m_item->activated(QPoint(x, y)); }
    void SecondaryActivate(int x, int y) { Q_EMIT m_item->activated(QPoint(x, y)); }
    void ContextMenu(int x, int y) { Q_EMIT m_item->contextMenuRequested(QPoint(x, y)); }
    void Scroll(int, const QString&) {}

  Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

  private:
    StatusNotifierItem* m_item;
};

// com.canonical.dbusmenu at /MenuBar: the QMenu's actions as entries 1…n under the root 0.
class DBusMenuExporter final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

  public:
    DBusMenuExporter(QObject* object, QMenu* menu) : QDBusAbstractAdaptor(object), m_menu(menu) {
        if (m_menu)
            m_menu->installEventFilter(this);
    }

    uint version() const { return 3; }
    QString textDirection() const {
        return QGuiApplication::isRightToLeft() ? QStringLiteral("rtl") : QStringLiteral("ltr");
    }
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

  public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   velmora::ui::sni::MenuLayout& layout) {
        if (parentId == 0) {
            layout.id = 0;
            layout.properties = filtered(rootProperties(), propertyNames);
            if (recursionDepth != 0) {
                const auto actions = entries();
                for (int i = 0; i < actions.size(); ++i)
                    layout.children.append(
                        {i + 1, filtered(properties(actions.at(i)), propertyNames), {}});
            }
        } else if (QAction* action = entry(parentId)) {
            layout.id = parentId;
            layout.properties = filtered(properties(action), propertyNames);
        }
        return m_revision;
    }

    velmora::ui::sni::MenuItems GetGroupProperties(const QList<int>& ids,
                                                   const QStringList& propertyNames) {
        sni::MenuItems out;
        for (int id : ids.first(std::min(ids.size(), kMaxBatch))) {
            if (id == 0)
                out.append({0, filtered(rootProperties(), propertyNames)});
            else if (QAction* action = entry(id))
                out.append({id, filtered(properties(action), propertyNames)});
        }
        return out;
    }

    QDBusVariant GetProperty(int id, const QString& name) {
        const QVariantMap all = id == 0     ? rootProperties()
                                : entry(id) ? properties(entry(id))
                                            : QVariantMap();
        return QDBusVariant(all.value(name, QString()));
    }

    void Event(int id, const QString& eventId, const QDBusVariant&, uint) {
        if (eventId != QStringLiteral("clicked"))
            return;
        // After the reply: an action may end the event loop or open a window.
        QPointer<QAction> action = entry(id);
        if (action && action->isEnabled())
            QTimer::singleShot(0, this, [action] {
                if (action)
                    action->trigger();
            });
    }

    QList<int> EventGroup(const velmora::ui::sni::MenuEvents& events) {
        QList<int> unknown;
        for (qsizetype i = 0; i < events.size(); ++i) {
            const sni::MenuEvent& e = events.at(i);
            if (i >= kMaxBatch || (e.id != 0 && !entry(e.id)))
                unknown.append(e.id);
            else
                Event(e.id, e.eventId, e.data, e.timestamp);
        }
        return unknown;
    }

    bool AboutToShow(int) { return false; }

    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
        for (int id : ids.first(std::min(ids.size(), kMaxBatch)))
            if (id != 0 && !entry(id))
                idErrors.append(id);
        return {};
    }

  Q_SIGNALS:
    void ItemsPropertiesUpdated(const velmora::ui::sni::MenuItems& updated,
                                const velmora::ui::sni::MenuItemKeysList& removed);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (watched == m_menu && (type == QEvent::ActionAdded || type == QEvent::ActionRemoved ||
                                  type == QEvent::ActionChanged)) {
            ++m_revision;
            Q_EMIT LayoutUpdated(m_revision, 0);
        }
        return QDBusAbstractAdaptor::eventFilter(watched, event);
    }

  private:
    QList<QAction*> entries() const { return m_menu ? m_menu->actions() : QList<QAction*>(); }
    QAction* entry(int id) const {
        const auto actions = entries();
        return id >= 1 && id <= actions.size() ? actions.at(id - 1) : nullptr;
    }
    static QVariantMap rootProperties() {
        return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
    }
    // Only what differs from the defaults travels.
    static QVariantMap properties(const QAction* action) {
        QVariantMap p;
        if (action->isSeparator()) {
            p.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            p.insert(QStringLiteral("label"), menuLabel(action->text()));
            if (action->isCheckable()) {
                p.insert(QStringLiteral("toggle-type"), action->actionGroup()
                                                            ? QStringLiteral("radio")
                                                            : QStringLiteral("checkmark"));
                p.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
            }
        }
        if (!action->isEnabled())
            p.insert(QStringLiteral("enabled"), false);
        if (!action->isVisible())
            p.insert(QStringLiteral("visible"), false);
        return p;
    }
    static QVariantMap filtered(QVariantMap all, const QStringList& names) {
        if (names.isEmpty())
            return all;
        for (auto it = all.begin(); it != all.end();)
            it = names.contains(it.key()) ? std::next(it) : all.erase(it);
        return all;
    }

    QPointer<QMenu> m_menu;
    uint m_revision = 1;
};

bool StatusNotifierItem::watcherAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(kWatcherService).value();
}

StatusNotifierItem::StatusNotifierItem(QMenu* menu, QObject* parent)
    : QObject(parent), m_menu(menu) {
    registerTypes();
    m_adaptor = new StatusNotifierItemAdaptor(this);
    auto* menuObject = new QObject(this);
    m_menuExporter = new DBusMenuExporter(menuObject, menu);
}

StatusNotifierItem::~StatusNotifierItem() {
    if (!m_started)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kMenuPath);
    bus.unregisterObject(kItemPath);
    bus.unregisterService(m_service);
}

QString StatusNotifierItem::menuPath() const {
    return kMenuPath;
}

bool StatusNotifierItem::start() {
    if (m_started)
        return true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    static int instances = 0;
    const QString service = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                                .arg(QCoreApplication::applicationPid())
                                .arg(++instances);
    if (!bus.registerService(service))
        return false;
    if (!bus.registerObject(kItemPath, this, QDBusConnection::ExportAdaptors)) {
        bus.unregisterService(service);
        return false;
    }
    if (!bus.registerObject(kMenuPath, m_menuExporter->parent(), QDBusConnection::ExportAdaptors)) {
        bus.unregisterObject(kItemPath);
        bus.unregisterService(service);
        return false;
    }
    m_service = service;
    m_started = true;
    // A watcher that starts (or restarts) later learns of the item too.
    m_watcher = new QDBusServiceWatcher(kWatcherService, bus,
                                        QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceRegistered, this,
            &StatusNotifierItem::registerWithWatcher);
    registerWithWatcher();
    return true;
}

void StatusNotifierItem::registerWithWatcher() {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    call.setArguments({m_service});
    QDBusConnection::sessionBus().asyncCall(call);
}

void StatusNotifierItem::setToolTip(const QString& text) {
    if (text == m_toolTip)
        return;
    m_toolTip = text;
    Q_EMIT m_adaptor->NewToolTip();
}

void StatusNotifierItem::setIcon(const QIcon& icon) {
    m_icon = icon;
    m_adaptor->icon = pixmapsOf(icon);
    Q_EMIT m_adaptor->NewIcon();
}

void StatusNotifierItem::setAttentionIcon(const QIcon& icon) {
    m_attentionIcon = icon;
    m_adaptor->attention = pixmapsOf(icon);
    Q_EMIT m_adaptor->NewAttentionIcon();
}

void StatusNotifierItem::setNeedsAttention(bool needsAttention) {
    if (needsAttention == m_needsAttention)
        return;
    m_needsAttention = needsAttention;
    Q_EMIT m_adaptor->NewStatus(status());
}

QString StatusNotifierItem::status() const {
    return m_needsAttention ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
}

}  // namespace velmora::ui

#include "status_notifier_item.moc"

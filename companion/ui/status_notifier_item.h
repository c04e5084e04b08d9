#pragma once
// The companion's item in a StatusNotifier host's tray (KDE Plasma, the GNOME AppIndicator
// extension, waybar, …): an org.kde.StatusNotifierItem object on the session bus with its menu
// as a com.canonical.dbusmenu object, registered with the session's
// org.kde.StatusNotifierWatcher. Unlike QSystemTrayIcon it has a status: "NeedsAttention" (with
// the attention icon) while something waits for the user, "Active" otherwise, each change
// announced with NewStatus, so that hosts can highlight it.
//
// The menu is exported from a QMenu (its actions, in order; separators as separators); a host's
// "clicked" event triggers the action. Activate and SecondaryActivate arrive as activated().
//
// Owns: its bus name and the two exported objects. Borrowed: the menu must outlive the item.
// Thread: main (GUI) only.

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

class QMenu;
class QDBusServiceWatcher;

namespace velmora::ui {

class StatusNotifierItemAdaptor;
class DBusMenuExporter;

class StatusNotifierItem final : public QObject {
    Q_OBJECT

  public:
    // Whether the session bus has a StatusNotifierWatcher to register an item with.
    static bool watcherAvailable();

    explicit StatusNotifierItem(QMenu* menu, QObject* parent = nullptr);
    ~StatusNotifierItem() override;

    // Takes a bus name of its own, exports the item and the menu, and registers with the
    // watcher (again whenever a watcher appears later). False, with nothing left on the bus,
    // when the session bus is missing or refuses the name or the objects.
    bool start();

    void setToolTip(const QString& text);
    void setIcon(const QIcon& icon);
    void setAttentionIcon(const QIcon& icon);
    void setNeedsAttention(bool needsAttention);

    // "Active" or "NeedsAttention".
    QString status() const;
    QString toolTip() const { return m_toolTip; }
    QIcon icon() const { return m_icon; }
    QIcon attentionIcon() const { return m_attentionIcon; }
    QString serviceName() const { return m_service; }
    QString menuPath() const;
    QMenu* menu() const { return m_menu; }

  Q_SIGNALS:
    // A host's Activate (the primary click) or SecondaryActivate, at screen position `at` (0, 0
    // when the host does not know it).
    void activated(QPoint at);
    // A host asked the item to show its menu itself (ContextMenu) at `at`.
    void contextMenuRequested(QPoint at);

  private:
    void registerWithWatcher();

    QPointer<QMenu> m_menu;
    QString m_service;
    QString m_toolTip;
    QIcon m_icon;
    QIcon m_attentionIcon;
    bool m_needsAttention = false;
    bool m_started = false;
    StatusNotifierItemAdaptor* m_adaptor = nullptr;  // children of this
    DBusMenuExporter* m_menuExporter = nullptr;
    QDBusServiceWatcher* m_watcher = nullptr;
};

}  // namespace velmora::ui

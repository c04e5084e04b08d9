#pragma once
// A private session bus for the notification tests: its own dbus-daemon, listening on a socket
// in a temporary folder, stopped when this object goes. And a notification service on it that
// records the calls it receives and can invoke an action, as a desktop's notification daemon
// does when the user presses a button.
// Thread: main only.

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

namespace velmora::testing {

class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    bool isRunning() const { return !m_address.isEmpty(); }
    // For DBUS_SESSION_BUS_ADDRESS of a child process.
    QString address() const { return m_address; }
    // A new connection to the bus under a name of its own.
    QDBusConnection connect(const QString& name);

  private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

struct RecordedNotification {
    uint id = 0;
    QString appName;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = -1;
};

class RecordingNotificationService final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
    // KDE's server's Do Not Disturb.
    Q_PROPERTY(bool Inhibited MEMBER inhibited)
  public:
    // Takes the service name on `bus`; check isRegistered().
    explicit RecordingNotificationService(QDBusConnection bus);
    ~RecordingNotificationService() override;
    bool isRegistered() const { return m_registered; }

    QList<RecordedNotification> notifications;
    QList<uint> closed;
    bool inhibited = false;

    // The user pressed the action's button: ActionInvoked, then NotificationClosed (reason 2).
    void invokeAction(uint id, const QString& actionKey);
    // The notification left the screen for the server's list of earlier ones, as some servers
    // report it: NotificationClosed (reason 1, expired).
    void expire(uint id);

  public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

  Q_SIGNALS:
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);
    void notified();
    void closeRequested();

  private:
    QDBusConnection m_bus;
    bool m_registered = false;
    uint m_nextId = 1;
};

}  // namespace velmora::testing

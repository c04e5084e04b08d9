#include "companion/desktop/testing/private_bus.h"

#include <QFile>

namespace velmora::testing {

PrivateBus::PrivateBus() {
    if (!m_dir.isValid())
        return;
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(m_dir.path())
                   .toUtf8());
    file.close();
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(5000))
        return;
    QByteArray line;
    while (!line.contains('\n') && m_daemon.waitForReadyRead(5000))
        line += m_daemon.readAllStandardOutput();
    m_address = QString::fromUtf8(line.trimmed());
}

PrivateBus::~PrivateBus() {
    for (const QString& name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
}

QDBusConnection PrivateBus::connect(const QString& name) {
    m_connections.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

RecordingNotificationService::RecordingNotificationService(QDBusConnection bus)
    : m_bus(std::move(bus)) {
    m_registered =
        m_bus.isConnected() &&
        m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                 QDBusConnection::ExportAllProperties) &&
        m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

RecordingNotificationService::~RecordingNotificationService() {
    if (m_bus.isConnected()) {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
}

uint RecordingNotificationService::Notify(const QString& appName, uint replacesId,
                                          const QString& appIcon, const QString& summary,
                                          const QString& body, const QStringList& actions,
                                          const QVariantMap& hints, int expireTimeout) {
    // A replacement keeps its id, as servers do.
    const uint id = replacesId != 0 && replacesId < m_nextId ? replacesId : m_nextId++;
    notifications.append({id, appName, appIcon, summary, body, actions, hints, expireTimeout});
    Q_EMIT notified();
    return id;
}

void RecordingNotificationService::CloseNotification(uint id) {
    closed.append(id);
    Q_EMIT NotificationClosed(id, 3);
    Q_EMIT closeRequested();
}

QStringList RecordingNotificationService::GetCapabilities() {
    return {QStringLiteral("actions"), QStringLiteral("body")};
}

QString RecordingNotificationService::GetServerInformation(QString& vendor, QString& version,
                                                           QString& specVersion) {
    vendor = QStringLiteral("Velmora tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("recording-notifications");
}

void RecordingNotificationService::invokeAction(uint id, const QString& actionKey) {
    Q_EMIT ActionInvoked(id, actionKey);
    Q_EMIT NotificationClosed(id, 2);
}

void RecordingNotificationService::expire(uint id) {
    Q_EMIT NotificationClosed(id, 1);
}

}  // namespace velmora::testing

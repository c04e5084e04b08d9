#include "display/screen_saver.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace velmora::display {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor(QObject* parent) : QObject(parent) {}

ScreenSaverInhibitor::~ScreenSaverInhibitor() {
    // The service also drops the inhibition when our connection closes with the process.
    if (m_cookie) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
        call << *m_cookie;
        QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
    }
}

void ScreenSaverInhibitor::setInhibited(bool on) {
    if (m_wanted == on)
        return;
    m_wanted = on;
    apply();
}

void ScreenSaverInhibitor::apply() {
    if (m_inFlight)
        return;  // the answer in flight calls apply() again
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    if (m_wanted && !m_cookie) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
        call << QStringLiteral("velmora-display") << QStringLiteral("Showing the desk display");
        m_inFlight = true;
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* w) {
                    w->deleteLater();
                    m_inFlight = false;
                    QDBusPendingReply<quint32> reply = *w;
                    if (reply.isValid()) {
                        m_cookie = reply.value();
                        apply();  // the wish may have changed meanwhile
                    }
                    // No service: nothing to hold off; the next change of wish asks again.
                });
    } else if (!m_wanted && m_cookie) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
        call << *m_cookie;
        m_cookie.reset();
        bus.call(call, QDBus::NoBlock);
    }
}

}  // namespace velmora::display

#include "companion/desktop/request_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QSet>
#include <QTimer>

namespace velmora {

Q_LOGGING_CATEGORY(lcNotify, "velmora.desktop.notifications", QtInfoMsg)

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kAllow = QStringLiteral("allow");
const QString kDeny = QStringLiteral("deny");
constexpr int kCallTimeoutMs = 5000;
// NotificationClosed's reasons that mean the notification is gone: dismissed by the user, or
// closed by CloseNotification. "Expired" (1) may only mean it left the screen for the server's
// list of earlier notifications, where it stays until it is closed.
constexpr uint kDismissed = 2;
constexpr uint kClosedByCall = 3;

QString displayName(const QString& name) {
    QString clean;
    for (QChar c : name) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format ||
            category == QChar::Separator_Line || category == QChar::Separator_Paragraph)
            clean += QLatin1Char(' ');
        else
            clean += c;
    }
    clean = clean.simplified();
    if (clean.size() > RequestNotifier::kMaxNameLength) {
        clean.truncate(RequestNotifier::kMaxNameLength - 1);
        // Never leave half of a surrogate pair at the cut.
        if (!clean.isEmpty() && clean.back().isHighSurrogate())
            clean.chop(1);
        clean += QStringLiteral("…");
    }
    return clean.isEmpty() ? QStringLiteral("A display") : clean;
}

}  // namespace

RequestNotifier::RequestNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected())
        return;
    // Naming the service makes the bus deliver only signals from its current owner.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
}

RequestNotifier::~RequestNotifier() {
    if (!m_bus.isConnected())
        return;
    m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onActionInvoked(uint, QString)));
    m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                     SLOT(onNotificationClosed(uint, uint)));
}

QString RequestNotifier::summaryFor(const QString& deviceName, bool secondClaim) {
    return QStringLiteral("“%1” wants to connect").arg(displayName(deviceName)) +
           (secondClaim ? QStringLiteral(" (second claim to its id)") : QString());
}

QString RequestNotifier::bodyFor(const QString& code) {
    // The code is made here from a fingerprint (digits and a space), never by the device.
    if (code.isEmpty())
        return QStringLiteral("A display asks to join Velmora. You can also decide in the panel.");
    return QStringLiteral(
               "A display asks to join Velmora. Allow it only if it shows the code %1. You can "
               "also decide in the panel.")
        .arg(code);
}

void RequestNotifier::setRequests(const QList<RequestNotice>& requests) {
    QSet<QString> waiting;
    for (const RequestNotice& request : requests)
        waiting.insert(request.key());

    for (auto it = m_shown.begin(); it != m_shown.end();) {
        if (waiting.contains(it.key())) {
            ++it;
            continue;
        }
        if (it->notificationId != 0) {
            m_requestOf.remove(it->notificationId);
            close(it->notificationId);
        }
        // A Notify still under way is closed when it answers and finds its request gone.
        it = m_shown.erase(it);
    }

    if (m_withdrawn)
        return;
    for (const RequestNotice& request : requests) {
        if (m_shown.contains(request.key()) || m_shown.size() >= kMaxNotifications)
            continue;
        notify(request);
    }
}

void RequestNotifier::withdrawAll(std::chrono::milliseconds within) {
    m_withdrawn = true;
    setRequests({});
    if (m_callsUnderWay == 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(within, &loop, &QEventLoop::quit);
    m_waiting = &loop;
    loop.exec();
    m_waiting = nullptr;
}

void RequestNotifier::callFinished() {
    if (--m_callsUnderWay == 0 && m_waiting)
        m_waiting->quit();
}

void RequestNotifier::notify(const RequestNotice& request) {
    if (!m_bus.isConnected()) {
        logUnavailable(QStringLiteral("no session bus"));
        return;
    }
    const quint64 serial = m_nextSerial++;
    m_shown.insert(request.key(), Shown{serial, 0, request.code, request.id});
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("velmora"));
    hints.insert(QStringLiteral("category"), QStringLiteral("device"));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    // The body may be read as markup by the server; it carries no text from the device.
    call << QStringLiteral("Velmora") << uint(0) << QStringLiteral("velmora")
         << summaryFor(request.name, request.secondClaim) << bodyFor(request.code)
         << QStringList{kAllow, QStringLiteral("Allow"), kDeny, QStringLiteral("Deny")} << hints
         << int(0);  // no expiry: the notification goes when the request does
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
    ++m_callsUnderWay;
    const QString key = request.key();
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key, serial](QDBusPendingCallWatcher* w) { onNotifyAnswered(key, serial, w); });
}

void RequestNotifier::onNotifyAnswered(const QString& requestId, quint64 serial,
                                       QDBusPendingCallWatcher* watcher) {
    watcher->deleteLater();
    const QDBusPendingReply<uint> reply = *watcher;
    if (reply.isError()) {
        logUnavailable(reply.error().message());
    } else if (auto it = m_shown.find(requestId); it == m_shown.end() || it->serial != serial) {
        // Decided or expired while the server was still answering.
        close(reply.value());
    } else {
        it->notificationId = reply.value();
        m_requestOf.insert(reply.value(), requestId);
    }
    callFinished();
}

void RequestNotifier::close(uint notificationId) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << notificationId;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), this);
    ++m_callsUnderWay;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        callFinished();
    });
}

void RequestNotifier::onActionInvoked(uint notificationId, const QString& actionKey) {
    const auto it = m_requestOf.constFind(notificationId);
    if (it == m_requestOf.constEnd())
        return;
    const auto shown = m_shown.constFind(*it);
    if (shown == m_shown.constEnd())
        return;
    const QString id = shown->id;
    const QString code = shown->code;
    if (actionKey == kAllow)
        Q_EMIT allowRequested(id, code);
    else if (actionKey == kDeny)
        Q_EMIT denyRequested(id, code);
}

void RequestNotifier::onNotificationClosed(uint notificationId, uint reason) {
    const auto it = m_requestOf.find(notificationId);
    if (it == m_requestOf.end() || (reason != kDismissed && reason != kClosedByCall))
        return;
    // The request keeps its entry in m_shown, so a dismissed notification is not shown again.
    auto shown = m_shown.find(*it);
    if (shown != m_shown.end())
        shown->notificationId = 0;
    m_requestOf.erase(it);
}

void RequestNotifier::logUnavailable(const QString& reason) {
    if (m_loggedUnavailable)
        return;
    m_loggedUnavailable = true;
    qCInfo(lcNotify).noquote() << "desktop notifications are unavailable:" << reason;
}

}  // namespace velmora

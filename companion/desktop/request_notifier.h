#pragma once
// Desktop notifications for devices that ask to connect: one notification per waiting request
// (org.freedesktop.Notifications on the session bus) naming the device, with "Allow" and "Deny"
// actions. The owner hands it the current requests with setRequests(); a request that left the
// list (allowed, denied or expired) has its notification withdrawn (CloseNotification), and
// withdrawAll() withdraws them all when the companion stops. A request keeps its one
// notification while it waits, even when the user dismissed it: the panel still shows it. A
// notification the server reports expired (some move it to a history list then, where it can
// still be pressed) is withdrawn with its request all the same. The notification shows the
// request's verification code; a request under the same id with another code (another
// certificate, after the first request went) is a new request with a new one.
//
// The notification ids are kept in memory only: a companion that ended without withdrawAll()
// (killed, crashed) leaves its notifications to the server, and a new run cannot tell them.
//
// Bounds: at most kMaxNotifications notifications at once (further requests wait in the panel
// only); device names are cut to kMaxNameLength characters and stripped of control characters.
// Only signals from the current owner of the notification service's name are heeded.
//
// Owns nothing but its bookkeeping; borrows the bus connection. Thread: main only; every D-Bus
// call is asynchronous.
// Failure: without a session bus or a notification service nothing fails: the first failure is
// logged once and the requests stay in the panel.

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>

class QDBusPendingCallWatcher;
class QEventLoop;

namespace velmora {

struct RequestNotice {
    QString id;    // the device's id
    QString name;  // the device's name, as the device gave it
    // The verification code of the certificate the request is bound to ("123 456"), for the
    // person to compare with the display's; empty when there is none.
    QString code;
    // Another certificate already claims the id: the notification says so.
    bool secondClaim = false;
    bool operator==(const RequestNotice&) const = default;
    // One request: two certificates asking with one id are two requests with two codes.
    QString key() const { return id + QLatin1Char('\n') + code; }
};

class RequestNotifier final : public QObject {
    Q_OBJECT
  public:
    static constexpr int kMaxNotifications = 8;
    static constexpr int kMaxNameLength = 64;

    explicit RequestNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                             QObject* parent = nullptr);
    ~RequestNotifier() override;

    // The requests waiting now, in the panel's order. Notifies new ones and withdraws the
    // notifications of those that are gone.
    void setRequests(const QList<RequestNotice>& requests);
    // The companion stops: withdraws every notification it shows (one whose Notify is still
    // under way once the server answers it) and notifies no more. Returns when the server has
    // answered every call, or after `within`; events are processed meanwhile.
    void withdrawAll(std::chrono::milliseconds within = std::chrono::seconds(1));

    // The summary line of a request's notification ("“Kitchen” wants to connect"), with
    // " (second claim to its id)" for a second claim.
    static QString summaryFor(const QString& deviceName, bool secondClaim = false);
    // Its body: the verification code to compare, when there is one.
    static QString bodyFor(const QString& code);

  Q_SIGNALS:
    // The request's device id and code, as DeviceAdmission's decisions take them.
    void allowRequested(const QString& id, const QString& code);
    void denyRequested(const QString& id, const QString& code);

  private Q_SLOTS:
    void onActionInvoked(uint notificationId, const QString& actionKey);
    void onNotificationClosed(uint notificationId, uint reason);

  private:
    struct Shown {
        quint64 serial = 0;       // tells this request's Notify answer from an earlier one's
        uint notificationId = 0;  // 0 while Notify has not answered, or when it failed
        QString code;             // the code it shows
        QString id;               // the device's id
    };

    void notify(const RequestNotice& request);
    void close(uint notificationId);
    void callFinished();
    void onNotifyAnswered(const QString& requestId, quint64 serial,
                          QDBusPendingCallWatcher* watcher);
    void logUnavailable(const QString& reason);

    QDBusConnection m_bus;
    QHash<QString, Shown> m_shown;     // request key → its notification
    QHash<uint, QString> m_requestOf;  // notification id → request key
    quint64 m_nextSerial = 1;
    int m_callsUnderWay = 0;          // Notify and CloseNotification calls not answered yet
    QEventLoop* m_waiting = nullptr;  // withdrawAll()'s, while it waits for them
    bool m_withdrawn = false;         // withdrawAll() was called: nothing more is notified
    bool m_loggedUnavailable = false;
};

}  // namespace velmora

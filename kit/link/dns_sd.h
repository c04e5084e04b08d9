#pragma once
// DNS-SD over mDNS through the Avahi daemon: the host publishes "_velmora._tcp" with the TXT
// record role=host and its listener's port; a device browses for it. Avahi's callbacks are
// driven by the Qt event loop (no thread of Avahi's own), so every signal comes on the thread
// that created the object.
//
// Both wait for the daemon: one that is not running yet, or that goes away and comes back, is
// taken up when it appears (Avahi's client watches the system bus for it), and a system bus that
// cannot be reached, or a client the daemon dropped, is tried again every retryDelay.
// Thread: main only.
// Failure: no daemon, a lost daemon or a refused record are a Failed status with the daemon's
// reason (statusChanged); the caller logs. Nothing is given up for good.

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

#include "kit/link/discovery_status.h"

typedef struct AvahiClient AvahiClient;
typedef struct AvahiEntryGroup AvahiEntryGroup;
typedef struct AvahiServiceBrowser AvahiServiceBrowser;

namespace velmora {

inline constexpr const char* kServiceType = "_velmora._tcp";

// Publishes the host's service under `name`, taking Avahi's alternative name on a collision.
class DnsSdAdvertiser final : public QObject {
    Q_OBJECT
  public:
    explicit DnsSdAdvertiser(std::chrono::milliseconds retryDelay, QObject* parent = nullptr);
    ~DnsSdAdvertiser() override;

    // Requires: called at most once.
    void start(const QString& name, quint16 port);
    // Off before start(); Working with the name published.
    const DiscoveryStatus& status() const { return m_status; }

  Q_SIGNALS:
    // After every change of status().
    void statusChanged(const velmora::DiscoveryStatus& status);

  private:
    friend struct DnsSdCallbacks;
    void connectClient();
    void publish(AvahiClient* client);
    // The client is of no more use: Failed, and a new one after the retry delay.
    void lose(const QString& reason);
    void setStatus(DiscoveryStatus status);

    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    QByteArray m_name;
    quint16 m_port = 0;
    bool m_lost = false;  // m_client waits to be replaced; its callbacks are ignored
    QTimer m_retry;
    DiscoveryStatus m_status;
};

// A resolved host service, with role=host in its TXT record.
struct HostService {
    QString name;
    QString address;  // numeric; IPv6 link-local addresses carry their scope (%index)
    quint16 port = 0;
    bool operator==(const HostService&) const = default;
};

// Browses for host services. hostFound may come more than once for one name (one per interface
// and address family, or after a change); hostLost comes when the last of them goes.
// A lost daemon loses no host: what was found stays found (its address still works) and is
// announced again once browsing resumes.
class DnsSdBrowser final : public QObject {
    Q_OBJECT
  public:
    explicit DnsSdBrowser(std::chrono::milliseconds retryDelay, QObject* parent = nullptr);
    ~DnsSdBrowser() override;

    // Requires: called at most once.
    void start();
    // Off before start(); Working while browsing.
    const DiscoveryStatus& status() const { return m_status; }

  Q_SIGNALS:
    void hostFound(const velmora::HostService& host);
    void hostLost(const QString& name);
    // After every change of status().
    void statusChanged(const velmora::DiscoveryStatus& status);

  private:
    friend struct DnsSdCallbacks;
    void connectClient();
    void browse(AvahiClient* client);
    void lose(const QString& reason);
    void setStatus(DiscoveryStatus status);

    AvahiClient* m_client = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    QHash<QString, int> m_seen;  // name → entries announced (interface × protocol)
    bool m_lost = false;
    QTimer m_retry;
    DiscoveryStatus m_status;
};

}  // namespace velmora

#pragma once
// DNS-SD over mDNS through the Avahi daemon: the host publishes "_velmora._tcp" with the TXT
// record role=host and its listener's port; a device browses for it. Avahi's callbacks are
// driven by the Qt event loop (no thread of Avahi's own), so every signal comes on the thread
// that created the object.
// Thread: main only.
// Failure: no daemon, a lost daemon or a refused record end in failed(reason); the caller logs.

#include <QHash>
#include <QObject>
#include <QString>

typedef struct AvahiClient AvahiClient;
typedef struct AvahiEntryGroup AvahiEntryGroup;
typedef struct AvahiServiceBrowser AvahiServiceBrowser;

namespace velmora {

inline constexpr const char* kServiceType = "_velmora._tcp";

// Publishes the host's service under `name`, taking Avahi's alternative name on a collision.
class DnsSdAdvertiser final : public QObject {
    Q_OBJECT
  public:
    explicit DnsSdAdvertiser(QObject* parent = nullptr);
    ~DnsSdAdvertiser() override;

    // Requires: called at most once.
    void start(const QString& name, quint16 port);

  Q_SIGNALS:
    void published(const QString& name);
    void failed(const QString& reason);

  private:
    friend struct DnsSdCallbacks;
    void publish(AvahiClient* client);
    void fail(const QString& reason);

    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    QByteArray m_name;
    quint16 m_port = 0;
    bool m_failed = false;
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
class DnsSdBrowser final : public QObject {
    Q_OBJECT
  public:
    explicit DnsSdBrowser(QObject* parent = nullptr);
    ~DnsSdBrowser() override;

    // Requires: called at most once.
    void start();

  Q_SIGNALS:
    void hostFound(const velmora::HostService& host);
    void hostLost(const QString& name);
    void failed(const QString& reason);

  private:
    friend struct DnsSdCallbacks;
    void fail(const QString& reason);

    AvahiClient* m_client = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    QHash<QString, int> m_seen;  // name → entries announced (interface × protocol)
    bool m_failed = false;
};

}  // namespace velmora

#include "kit/link/dns_sd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/watch.h>
#include <sys/time.h>

#include <QSocketNotifier>
#include <QTimer>
#include <memory>

// Avahi's poll interface implemented on the Qt event loop. Avahi may free a watch or a timeout
// from inside its own callback, so the Qt objects behind them are disabled at once and deleted
// later, never from within their own signal.
struct AvahiWatch {
    int fd;
    AvahiWatchEvent wanted;
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback;
    void* userdata;
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
};

struct AvahiTimeout {
    QTimer* timer;
    AvahiTimeoutCallback callback;
    void* userdata;
};

namespace {

void fireWatch(AvahiWatch* w, AvahiWatchEvent event) {
    w->happened = event;
    // Avahi may free w inside the callback: touch nothing after it.
    w->callback(w, w->fd, event, w->userdata);
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event) {
    w->wanted = event;
    w->read->setEnabled(event & AVAHI_WATCH_IN);
    w->write->setEnabled(event & AVAHI_WATCH_OUT);
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata) {
    auto* w = new AvahiWatch{fd, event, static_cast<AvahiWatchEvent>(0), callback, userdata};
    w->read = new QSocketNotifier(fd, QSocketNotifier::Read);
    w->write = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(w->read, &QSocketNotifier::activated, w->read,
                     [w] { fireWatch(w, AVAHI_WATCH_IN); });
    QObject::connect(w->write, &QSocketNotifier::activated, w->write,
                     [w] { fireWatch(w, AVAHI_WATCH_OUT); });
    watchUpdate(w, event);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w) {
    return w->happened;
}

void watchFree(AvahiWatch* w) {
    for (QSocketNotifier* n : {w->read, w->write}) {
        n->setEnabled(false);
        QObject::disconnect(n, nullptr, nullptr, nullptr);
        n->deleteLater();
    }
    delete w;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
    if (!tv) {
        t->timer->stop();
        return;
    }
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const long long ms = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000 +
                         (static_cast<long long>(tv->tv_usec) - now.tv_usec) / 1000;
    t->timer->start(static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000)));
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata) {
    auto* t = new AvahiTimeout{new QTimer, callback, userdata};
    t->timer->setSingleShot(true);
    QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] { t->callback(t, t->userdata); });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout* t) {
    t->timer->stop();
    QObject::disconnect(t->timer, nullptr, nullptr, nullptr);
    t->timer->deleteLater();
    delete t;
}

const AvahiPoll* qtPoll() {
    static const AvahiPoll poll{nullptr,   watchNew,   watchUpdate,   watchGetEvents,
                                watchFree, timeoutNew, timeoutUpdate, timeoutFree};
    return &poll;
}

QString avahiError(int error) {
    return QString::fromUtf8(avahi_strerror(error));
}

}  // namespace

namespace velmora {

namespace {

DiscoveryStatus failedStatus(const QString& reason) {
    return DiscoveryStatus{DiscoveryStatus::State::Failed, reason, {}};
}

// NO_FAIL: a daemon that is not on the bus yet is waited for (the client's CONNECTING state)
// instead of failing the client.
AvahiClient* newClient(AvahiClientCallback callback, void* userdata, int* error) {
    return avahi_client_new(qtPoll(), AVAHI_CLIENT_NO_FAIL, callback, userdata, error);
}

}  // namespace

struct DnsSdCallbacks {
    static void advertiserClient(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<DnsSdAdvertiser*>(userdata);
        if (self->m_lost)
            return;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                // First, or again after the daemon's host name changed (the group was reset).
                if (!self->m_group || avahi_entry_group_is_empty(self->m_group))
                    self->publish(client);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The daemon's host name changed; our record is withdrawn and published again
                // once it runs.
                if (self->m_group)
                    avahi_entry_group_reset(self->m_group);
                break;
            case AVAHI_CLIENT_FAILURE:
                self->lose(avahiError(avahi_client_errno(client)));
                break;
            case AVAHI_CLIENT_CONNECTING:
                // The bus answers but no daemon is on it: the client waits for one to appear.
                self->setStatus(failedStatus(avahiError(AVAHI_ERR_NO_DAEMON)));
                break;
        }
    }

    static void advertiserGroup(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                void* userdata) {
        auto* self = static_cast<DnsSdAdvertiser*>(userdata);
        if (self->m_lost)
            return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                self->setStatus(DiscoveryStatus{
                    DiscoveryStatus::State::Working, {}, QString::fromUtf8(self->m_name)});
                break;
            case AVAHI_ENTRY_GROUP_COLLISION: {
                // Another host on the network uses our name: take "Name #2" and so on.
                char* other = avahi_alternative_service_name(self->m_name.constData());
                self->m_name = other;
                avahi_free(other);
                self->publish(avahi_entry_group_get_client(group));
                break;
            }
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->lose(avahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    static void browserClient(AvahiClient* client, AvahiClientState state, void* userdata) {
        auto* self = static_cast<DnsSdBrowser*>(userdata);
        if (self->m_lost)
            return;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                if (!self->m_browser)
                    self->browse(client);
                break;
            case AVAHI_CLIENT_FAILURE:
                self->lose(avahiError(avahi_client_errno(client)));
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->setStatus(failedStatus(avahiError(AVAHI_ERR_NO_DAEMON)));
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                break;  // the daemon's own host name; browsing goes on
        }
    }
    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char*, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<DnsSdBrowser*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && address && isHost(txt) && !self->m_lost) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, address);
            QString addressText = QString::fromLatin1(text);
            const auto* b = address->data.ipv6.address;
            if (address->proto == AVAHI_PROTO_INET6 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
                addressText += QLatin1Char('%') + QString::number(interface);
            Q_EMIT self->hostFound(HostService{QString::fromUtf8(name), addressText, port});
        }
        avahi_service_resolver_free(resolver);
    }

    static bool isHost(AvahiStringList* txt) {
        AvahiStringList* entry = avahi_string_list_find(txt, "role");
        if (!entry)
            return false;
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(entry, &key, &value, nullptr) < 0)
            return false;
        const bool host = value && qstrcmp(value, "host") == 0;
        avahi_free(key);
        avahi_free(value);
        return host;
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
        auto* self = static_cast<DnsSdBrowser*>(userdata);
        if (self->m_lost)
            return;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                self->m_seen[QString::fromUtf8(name)] += 1;
                AvahiClient* client = avahi_service_browser_get_client(browser);
                if (!avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                                AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiLookupFlags>(0), resolved, self))
                    qWarning("Velmora: resolving %s failed: %s", name,
                             avahi_strerror(avahi_client_errno(client)));
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                const QString key = QString::fromUtf8(name);
                auto it = self->m_seen.find(key);
                if (it != self->m_seen.end() && --it.value() <= 0) {
                    self->m_seen.erase(it);
                    Q_EMIT self->hostLost(key);
                }
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                self->lose(
                    avahiError(avahi_client_errno(avahi_service_browser_get_client(browser))));
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
            case AVAHI_BROWSER_ALL_FOR_NOW:
                break;
        }
    }
};

DnsSdAdvertiser::DnsSdAdvertiser(std::chrono::milliseconds retryDelay, QObject* parent)
    : QObject(parent) {
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryDelay);
    connect(&m_retry, &QTimer::timeout, this, &DnsSdAdvertiser::connectClient);
}

DnsSdAdvertiser::~DnsSdAdvertiser() {
    if (m_client)
        avahi_client_free(m_client);  // frees the group too
}

void DnsSdAdvertiser::start(const QString& name, quint16 port) {
    Q_ASSERT(!m_client && m_status.state == DiscoveryStatus::State::Off);
    m_name = name.toUtf8();
    m_port = port;
    setStatus(DiscoveryStatus{DiscoveryStatus::State::Starting, {}, {}});
    connectClient();
}

void DnsSdAdvertiser::connectClient() {
    // Never from inside one of the old client's callbacks: lose() leaves it to the timer.
    if (m_client)
        avahi_client_free(m_client);
    m_client = nullptr;
    m_group = nullptr;
    m_lost = false;
    int error = 0;
    // The callback may run inside avahi_client_new, before m_client is set; it uses its
    // argument instead.
    AvahiClient* client = newClient(DnsSdCallbacks::advertiserClient, this, &error);
    if (!client) {
        lose(avahiError(error));
        return;
    }
    m_client = client;
}

void DnsSdAdvertiser::publish(AvahiClient* client) {
    if (!m_group) {
        m_group = avahi_entry_group_new(client, DnsSdCallbacks::advertiserGroup, this);
        if (!m_group) {
            lose(avahiError(avahi_client_errno(client)));
            return;
        }
    } else {
        avahi_entry_group_reset(m_group);
    }
    for (;;) {
        const int rc = avahi_entry_group_add_service(
            m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            m_name.constData(), kServiceType, nullptr, nullptr, m_port, "role=host", nullptr);
        if (rc == AVAHI_ERR_COLLISION) {
            char* other = avahi_alternative_service_name(m_name.constData());
            m_name = other;
            avahi_free(other);
            continue;
        }
        if (rc < 0 || (avahi_entry_group_commit(m_group)) < 0)
            lose(avahiError(avahi_client_errno(client)));
        return;
    }
}

void DnsSdAdvertiser::lose(const QString& reason) {
    m_lost = true;
    setStatus(failedStatus(reason));
    m_retry.start();
}

void DnsSdAdvertiser::setStatus(DiscoveryStatus status) {
    if (m_status == status)
        return;
    m_status = std::move(status);
    Q_EMIT statusChanged(m_status);
}

DnsSdBrowser::DnsSdBrowser(std::chrono::milliseconds retryDelay, QObject* parent)
    : QObject(parent) {
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryDelay);
    connect(&m_retry, &QTimer::timeout, this, &DnsSdBrowser::connectClient);
}

DnsSdBrowser::~DnsSdBrowser() {
    if (m_client)
        avahi_client_free(m_client);  // frees the browser and resolvers too
}

void DnsSdBrowser::start() {
    Q_ASSERT(!m_client && m_status.state == DiscoveryStatus::State::Off);
    setStatus(DiscoveryStatus{DiscoveryStatus::State::Starting, {}, {}});
    connectClient();
}

void DnsSdBrowser::connectClient() {
    if (m_client)
        avahi_client_free(m_client);
    m_client = nullptr;
    m_browser = nullptr;
    m_lost = false;
    // The new client announces every host again.
    m_seen.clear();
    int error = 0;
    AvahiClient* client = newClient(DnsSdCallbacks::browserClient, this, &error);
    if (!client) {
        lose(avahiError(error));
        return;
    }
    m_client = client;
}

void DnsSdBrowser::browse(AvahiClient* client) {
    m_browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType,
                                          nullptr, static_cast<AvahiLookupFlags>(0),
                                          DnsSdCallbacks::browsed, this);
    if (!m_browser) {
        lose(avahiError(avahi_client_errno(client)));
        return;
    }
    setStatus(DiscoveryStatus{DiscoveryStatus::State::Working, {}, {}});
}

void DnsSdBrowser::lose(const QString& reason) {
    m_lost = true;
    setStatus(failedStatus(reason));
    m_retry.start();
}

void DnsSdBrowser::setStatus(DiscoveryStatus status) {
    if (m_status == status)
        return;
    m_status = std::move(status);
    Q_EMIT statusChanged(m_status);
}

}  // namespace velmora

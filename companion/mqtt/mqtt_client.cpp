/*
 * Runs one libmosquitto connection and moves what the library reports from its network thread to
 * the main thread. start() configures the handle, begins connecting and starts the thread; the
 * static callbacks then find the object again through the self pointer and post queued calls, so
 * that m_connected and m_lastError change on the main thread alone. Messages take a second path:
 * onMessage() puts them in m_queue under m_mutex and posts one wake-up per drain, and
 * takeMessages() empties the queue. publish() and subscribe() return false until start() has
 * succeeded.
 */
#include "companion/mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <QFile>
#include <QMetaObject>
#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

// libmosquitto's own set-up, once per process.
void initLibrary() {
    // A function-local static is initialised on the first call, with other threads waiting until
    // it is done, so later clients skip the lambda.
    static const bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

// Codes 1 to 5 are the CONNACK return codes of MQTT 3.1.1, the version start() sets. MQTT 5
// numbers its refusals differently, so this switch and that option must change together. Other
// codes fall back to the library's own text.
QString connackSentence(int rc) {
    switch (rc) {
        case 1:
            return QStringLiteral(
                "The broker refused the connection: it does not speak this "
                "version of MQTT.");
        case 2:
            return QStringLiteral(
                "The broker refused the connection: it does not accept this "
                "client id.");
        case 3:
            return QStringLiteral("The broker refused the connection: it is unavailable.");
        case 4:
            return QStringLiteral("The broker refused the login: wrong user name or password.");
        case 5:
            return QStringLiteral("The broker refused the login: this user is not allowed in.");
        default:
            return QStringLiteral("The broker refused the connection: %1.")
                .arg(QString::fromUtf8(mosquitto_connack_string(rc)));
    }
}

}  // namespace

MqttClient::MqttClient(MqttConnection connection, QObject* parent)
    : QObject(parent), m_connection(std::move(connection)) {
    initLibrary();
}

MqttClient::~MqttClient() {
    if (!m_mosq)
        return;
    // The thread exists only if start() got to its end. The order matters: without force,
    // loop_stop waits for the thread, which ends only once a disconnect was asked for, and the
    // handle may be freed only when no callback can still run on it.
    if (m_started) {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
    }
    mosquitto_destroy(m_mosq);
}

bool MqttClient::start() {
    // True asks for a clean session: the broker forgets the subscriptions when the connection
    // ends, so they must be made again after each connected(). The last argument comes back as
    // self in the callbacks.
    m_mosq = mosquitto_new(m_connection.clientId.c_str(), true, this);
    if (!m_mosq) {
        m_lastError = QStringLiteral("The MQTT client could not be made.");
        return false;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_mosq, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttClient::onDisconnect);
    mosquitto_message_callback_set(m_mosq, &MqttClient::onMessage);
    mosquitto_log_callback_set(m_mosq, &MqttClient::onLog);
    // QoS 1 messages waiting for the broker: bounded, so a broker that is down keeps no backlog.
    mosquitto_max_inflight_messages_set(m_mosq, 20);
    mosquitto_reconnect_delay_set(m_mosq, 1, 60, true);
    if (!m_connection.user.empty())
        mosquitto_username_pw_set(m_mosq, m_connection.user.c_str(), nullptr);
    // The will travels in the CONNECT packet, so it has to be set before connecting. The last two
    // arguments are QoS 1 and retained.
    if (!m_connection.willTopic.empty())
        mosquitto_will_set(m_mosq, m_connection.willTopic.c_str(),
                           static_cast<int>(m_connection.willPayload.size()),
                           m_connection.willPayload.data(), 1, true);
    if (m_connection.tls) {
        const bool own = !m_connection.caFile.empty();
        if (own && !QFile::exists(QString::fromStdString(m_connection.caFile))) {
            m_lastError = QStringLiteral("The CA file %1 does not exist.")
                              .arg(QString::fromStdString(m_connection.caFile));
            return false;
        }
        // One of the two sources is passed and the other is null: the given CA file, or the
        // system's certificate directory.
        const int rc =
            mosquitto_tls_set(m_mosq, own ? m_connection.caFile.c_str() : nullptr,
                              own ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            m_lastError = QStringLiteral("TLS could not be set up: %1.")
                              .arg(QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
        // False keeps the check that the certificate's name matches the host.
        mosquitto_tls_insecure_set(m_mosq, false);
    }
    // Connecting happens on the network thread: a broker that is slow or down never blocks here.
    const int rc =
        mosquitto_connect_async(m_mosq, m_connection.host.c_str(), m_connection.port, 30);
    // None of the failures in this chain ends start(): the sentence is kept for lastError() and
    // the thread is started all the same. A true result therefore does not mean that the broker
    // was reached.
    if (rc == MOSQ_ERR_TLS) {
        // The handshake may fail inside the call; OpenSSL's reason is in the library's log,
        // and "A TLS error occurred." alone would not say which.
        std::string why;
        {
            std::lock_guard lock(m_mutex);
            why = m_lastLibraryError;
        }
        m_lastError = why.empty()
                          ? QString::fromUtf8(mosquitto_strerror(rc))
                          : QStringLiteral("The connection to the broker at %1:%2 failed (%3).")
                                .arg(QString::fromStdString(m_connection.host))
                                .arg(m_connection.port)
                                .arg(QString::fromStdString(why).trimmed());
    } else if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_EAI) {
        m_lastError = QString::fromUtf8(mosquitto_strerror(rc));
    } else if (rc != MOSQ_ERR_SUCCESS) {
        m_lastError = QStringLiteral("The broker cannot be reached at %1:%2.")
                          .arg(QString::fromStdString(m_connection.host))
                          .arg(m_connection.port);
    }
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS) {
        m_lastError = QStringLiteral("The MQTT client's thread could not start.");
        return false;
    }
    m_started = true;
    return true;
}

bool MqttClient::publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
    if (!m_mosq || !m_started)
        return false;
    // Success means that the library took the message, not that the broker has it. The size is
    // passed separately, so a payload may hold zero bytes; an empty one with retain set removes
    // the retained message.
    return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::subscribe(const std::string& pattern, int qos) {
    if (!m_mosq || !m_started)
        return false;
    // Unlike a QoS 1 publish, this is refused rather than queued while disconnected, so call it
    // once connected() has fired.
    return mosquitto_subscribe(m_mosq, nullptr, pattern.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

std::deque<MqttMessage> MqttClient::takeMessages() {
    std::lock_guard lock(m_mutex);
    std::deque<MqttMessage> taken;
    // The swap and the reset of the flag share one lock. A message arriving afterwards finds the
    // flag false and posts a new wake-up; were it cleared after unlocking, a message could slip in
    // between, post nothing and lie there until the next one.
    taken.swap(m_queue);
    m_drainPosted = false;
    return taken;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    // The client is the context object: Qt runs the lambda on the client's thread, and discards it
    // if the client is destroyed first.
    QMetaObject::invokeMethod(
        client, [client, rc] { client->connectedOnMain(rc); }, Qt::QueuedConnection);
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc) {
    auto* client = static_cast<MqttClient*>(self);
    QMetaObject::invokeMethod(
        client, [client, rc] { client->lostOnMain(rc); }, Qt::QueuedConnection);
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* client = static_cast<MqttClient*>(self);
    // libmosquitto frees the message when the callback returns, so topic and payload are copied.
    MqttMessage kept;
    kept.topic = message->topic ? message->topic : "";
    kept.retained = message->retain;
    if (message->payloadlen < 0 || static_cast<std::size_t>(message->payloadlen) > kMaxPayload)
        kept.tooLarge = true;
    else if (message->payloadlen > 0)
        kept.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
    bool post = false;
    {
        std::lock_guard lock(client->m_mutex);
        client->m_queue.push_back(std::move(kept));
        // The new message goes in first and the oldest leave. If 600 arrive before the main thread
        // drains the queue, 512 stay, dropped() rises by 88 and a single messagesArrived() is
        // posted.
        while (client->m_queue.size() > kMaxQueued) {
            client->m_queue.pop_front();
            ++client->m_dropped;
        }
        // Only the message that turns the flag on posts. A receiver of messagesArrived() must
        // therefore call takeMessages(): until it does, no further signal comes.
        post = !client->m_drainPosted;
        client->m_drainPosted = true;
    }
    if (post)
        QMetaObject::invokeMethod(
            client, [client] { Q_EMIT client->messagesArrived(); }, Qt::QueuedConnection);
}

QString MqttClient::lastError() const {
    // A sentence already set wins over the library's log line, which is the fallback while there
    // is none. Once connected the result is empty, because connectedOnMain() clears m_lastError.
    if (m_connected || !m_lastError.isEmpty())
        return m_lastError;
    std::lock_guard lock(m_mutex);
    if (m_lastLibraryError.empty())
        return {};
    return QStringLiteral("%1 (%2:%3)")
        .arg(QString::fromStdString(m_lastLibraryError).trimmed(),
             QString::fromStdString(m_connection.host))
        .arg(m_connection.port);
}

// Can run inside a library call on the main thread, such as the connect in start(), as well as on
// the network thread. std::mutex is not recursive, so m_mutex must not be held while calling into
// libmosquitto.
void MqttClient::onLog(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text)
        return;
    auto* client = static_cast<MqttClient*>(self);
    std::lock_guard lock(client->m_mutex);
    client->m_lastLibraryError.assign(text, std::min<std::size_t>(std::strlen(text), 300));
}

void MqttClient::connectedOnMain(int rc) {
    if (rc == 0) {
        m_connected = true;
        m_lastError.clear();
        {
            std::lock_guard lock(m_mutex);
            // Cleared so that an error from an earlier attempt is not given as the reason for a
            // later drop.
            m_lastLibraryError.clear();
        }
        Q_EMIT connected();
        return;
    }
    m_connected = false;
    m_lastError = connackSentence(rc);
    Q_EMIT connectionFailed(m_lastError);
}

void MqttClient::lostOnMain(int rc) {
    // Read before it is overwritten, to tell a live connection that dropped from an attempt that
    // never succeeded. In the second case a sentence already set means no signal, so retries do
    // not repeat connectionFailed() from here until a successful connect has cleared the sentence.
    const bool was = m_connected;
    m_connected = false;
    if (rc == 0)
        return;  // our own disconnect
    // A refused login is already said; keep its sentence rather than the drop that follows.
    if (!was && !m_lastError.isEmpty())
        return;
    std::string why;
    {
        std::lock_guard lock(m_mutex);
        why = m_lastLibraryError;
    }
    m_lastError =
        QStringLiteral("The connection to the broker at %1:%2 %3; trying again.")
            .arg(QString::fromStdString(m_connection.host))
            .arg(m_connection.port)
            .arg(why.empty()
                     ? QStringLiteral("was lost")
                     : QStringLiteral("failed (%1)").arg(QString::fromStdString(why).trimmed()));
    Q_EMIT connectionFailed(m_lastError);
}

}  // namespace velmora

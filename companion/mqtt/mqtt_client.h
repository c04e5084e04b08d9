#pragma once
// One connection to an MQTT broker through libmosquitto, which runs the connection on a thread
// of its own (mosquitto_loop_start): connecting, reconnecting with a delay that doubles from 1 s
// up to 60 s, keep-alive, the last will. What it hears is handed to the main thread: connection
// changes as queued calls, messages through a bounded queue (the oldest dropped beyond
// kMaxQueued, with a count), so a broker that floods never grows memory or stalls the event loop.
//
// Payloads larger than kMaxPayload are not kept: the message arrives with `tooLarge` set and an
// empty payload, so that the sender can be told.
//
// Ownership: owned by the bridge. Thread: created, used and destroyed on the main thread;
// publish() may be called from it at any time (libmosquitto queues while disconnected at QoS 1).

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace velmora {

struct MqttConnection {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string caFile;  // empty: the system's CA store
    std::string user;
    std::string clientId;
    std::string willTopic;  // retained "offline" at QoS 1
    std::string willPayload;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    bool tooLarge = false;
};

class MqttClient final : public QObject {
    Q_OBJECT

  public:
    static constexpr std::size_t kMaxPayload = 64 * 1024;
    static constexpr std::size_t kMaxQueued = 512;

    explicit MqttClient(MqttConnection connection, QObject* parent = nullptr);
    // Disconnects (the broker publishes no will for a clean disconnect: the caller publishes
    // "offline" first) and stops the network thread.
    ~MqttClient() override;

    // Starts connecting; false with a sentence in lastError() when the client cannot even start
    // (an unreadable CA file, no memory).
    bool start();
    bool isConnected() const { return m_connected; }
    // Why it is not connected: the broker's refusal, the lost connection, or libmosquitto's last
    // error (a certificate that does not verify, a refused socket); empty while connected.
    QString lastError() const;
    // Messages dropped because the queue was full, since the start.
    std::uint64_t dropped() const { return m_dropped.load(); }

    bool publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    bool subscribe(const std::string& pattern, int qos);
    // Messages received since the last call, oldest first.
    std::deque<MqttMessage> takeMessages();

  Q_SIGNALS:
    void connected();
    // A connection ended or could not be made: why, in a sentence. libmosquitto tries again.
    void connectionFailed(const QString& reason);
    // takeMessages() has something.
    void messagesArrived();

  private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    void connectedOnMain(int rc);
    void lostOnMain(int rc);

    MqttConnection m_connection;
    mosquitto* m_mosq = nullptr;
    bool m_started = false;
    bool m_connected = false;
    QString m_lastError;

    mutable std::mutex m_mutex;  // guards m_queue and m_drainPosted (network thread against main)
    std::deque<MqttMessage> m_queue;
    bool m_drainPosted = false;
    std::atomic<std::uint64_t> m_dropped{0};
    std::string m_lastLibraryError;  // libmosquitto's last error line (TLS, sockets); m_mutex
};

}  // namespace velmora

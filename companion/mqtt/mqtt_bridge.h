#pragma once
// The companion on the person's MQTT broker: the topics under the prefix reach the board and the
// deck with the same checks and sentences as every other way in, and the companion is one Home
// Assistant device through MQTT device discovery.
//
//   PREFIX/notify           JSON notice (readNoticeRequest) or plain text: a notice, source "mqtt"
//   PREFIX/notify/dismiss   a notice's name; empty: the one showing
//   PREFIX/cards/NAME       JSON card (readCardRequest) or plain text; empty payload: removed
//   PREFIX/mode/set         clock, tasks, focus or wallpaper
//   PREFIX/message          a text scrolled once across the displays
//   PREFIX/task/complete    completes the current task (Home Assistant's button)
//   PREFIX/result           the answer to each of the above: {"name", "message"} or, refused,
//                           {"error", "field"}
//   PREFIX/state            retained JSON: mode, task, tasksLeft, focusMinutesLeft, focusRunning,
//                           displays, notice
//   PREFIX/availability     retained "online"; "offline" as the last will and on a clean stop
//   DISCOVERY/device/ID/config   retained discovery payload; empty (removed) when discovery is off
//
// Commands are taken at QoS 1 and only live: a retained command (notify, mode, …) is ignored so
// that a reconnect does not repeat it. Cards are meant to be retained and are set again on each
// connect. On each (re)connect discovery, availability and state are published again.
//
// Ownership: owned by the application; borrows the board's keeper, the companion and the
// admission, which must outlive it. Thread: main only (the client's network thread hands over).

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <string>

#include "companion/mqtt/mqtt_settings.h"
#include "kit/model/json_support.h"

namespace velmora {

class BoardKeeper;
class Companion;
class DeviceAdmission;
class MqttClient;
struct MqttMessage;

class MqttBridge final : public QObject {
    Q_OBJECT

  public:
    MqttBridge(MqttSettings settings, BoardKeeper& board, Companion& companion,
               DeviceAdmission& admission, QObject* parent = nullptr);
    // Publishes "offline" and disconnects.
    ~MqttBridge() override;

    void start();
    // One line: "connected to mqtt://host:1883 as velmora/host", "connecting to …", or why not;
    // with the count of messages dropped when any were.
    std::string statusText() const;

    // The retained discovery payload (public for its tests).
    json::Json discoveryPayload() const;
    json::Json stateJson() const;

  private:
    void connected();
    void handleMessages();
    void handle(const MqttMessage& message);
    void answer(const json::Json& body);
    void refuse(const std::string& sentence, const std::string& field);
    void publishState(bool force);
    std::string topic(const std::string& tail) const { return m_settings.prefix + "/" + tail; }
    std::string discoveryTopic() const;

    MqttSettings m_settings;
    BoardKeeper& m_board;
    Companion& m_companion;
    DeviceAdmission& m_admission;
    std::unique_ptr<MqttClient> m_client;
    QTimer m_stateTimer;  // coalesces state changes, and follows the focus countdown
    std::string m_lastState;
    bool m_statePending = false;
};

}  // namespace velmora

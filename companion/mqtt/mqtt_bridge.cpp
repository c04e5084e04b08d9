#include "companion/mqtt/mqtt_bridge.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "companion/core/board_answers.h"
#include "companion/core/board_keeper.h"
#include "companion/core/companion.h"
#include "companion/core/device_admission.h"
#include "companion/mqtt/mqtt_client.h"
#include "kit/model/board_json.h"
#include "kit/model/deck.h"

namespace velmora {

namespace {

using json::Json;

constexpr const char* kSource = "mqtt";
// A JSON payload holds a notice or a card: a few dozen values, a chart of 40.
constexpr std::size_t kMaxValues = 4096;
constexpr int kStateEveryMs = 5000;

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool validUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        int more = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            more = 1;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        if ((more == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (more == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        p += more + 1;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string dumped(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json answerJson(const BoardAnswer& answer, const std::vector<std::string>& ignored) {
    Json body = boardAnswerJson(answer, Json::object(), ignored);
    body.erase("board");
    return body;
}

}  // namespace

MqttBridge::MqttBridge(MqttSettings settings, BoardKeeper& board, Companion& companion,
                       DeviceAdmission& admission, QObject* parent)
    : QObject(parent),
      m_settings(std::move(settings)),
      m_board(board),
      m_companion(companion),
      m_admission(admission) {
    MqttConnection connection;
    connection.host = m_settings.broker.host;
    connection.port = m_settings.broker.port;
    connection.tls = m_settings.broker.tls;
    connection.caFile = m_settings.caFile;
    connection.user = m_settings.user;
    connection.clientId = m_settings.clientId;
    connection.willTopic = topic("availability");
    connection.willPayload = "offline";
    m_client = std::make_unique<MqttClient>(std::move(connection));
    connect(m_client.get(), &MqttClient::connected, this, &MqttBridge::connected);
    connect(m_client.get(), &MqttClient::messagesArrived, this, &MqttBridge::handleMessages);
    connect(m_client.get(), &MqttClient::connectionFailed, this, [](const QString& reason) {
        std::fprintf(stderr, "velmora: MQTT: %s\n", qUtf8Printable(reason));
    });

    m_stateTimer.setInterval(kStateEveryMs);
    connect(&m_stateTimer, &QTimer::timeout, this, [this] { publishState(false); });
    const auto soon = [this] { QTimer::singleShot(0, this, [this] { publishState(false); }); };
    connect(&m_companion, &Companion::stateChanged, this, soon);
    connect(&m_board, &BoardKeeper::boardChanged, this, soon);
    connect(&m_admission, &DeviceAdmission::connectedIDsChanged, this, soon);
}

MqttBridge::~MqttBridge() {
    if (m_client && m_client->isConnected())
        m_client->publish(topic("availability"), "offline", 1, true);
}

void MqttBridge::start() {
    if (!m_client->start()) {
        std::fprintf(stderr, "velmora: MQTT: %s\n", qUtf8Printable(m_client->lastError()));
        return;
    }
    m_stateTimer.start();
}

std::string MqttBridge::discoveryTopic() const {
    return m_settings.discoveryPrefix + "/device/" + m_settings.deviceId + "/config";
}

std::string MqttBridge::statusText() const {
    std::string text;
    const std::string where = m_settings.brokerURL + " (" + m_settings.prefix + ")";
    if (m_client->isConnected())
        text = "connected to " + where;
    else if (!m_client->lastError().isEmpty())
        text = "not connected to " + where + ": " + m_client->lastError().toStdString();
    else
        text = "connecting to " + where;
    if (m_client->dropped() > 0)
        text += "; " + std::to_string(m_client->dropped()) +
                " incoming messages dropped (too many at once)";
    return text;
}

void MqttBridge::connected() {
    for (const char* tail :
         {"notify", "notify/dismiss", "cards/+", "mode/set", "message", "task/complete"})
        m_client->subscribe(topic(tail), 1);
    if (m_settings.discovery)
        m_client->publish(discoveryTopic(), dumped(discoveryPayload()), 1, true);
    else
        m_client->publish(discoveryTopic(), "", 1, true);
    m_client->publish(topic("availability"), "online", 1, true);
    publishState(true);
}

void MqttBridge::handleMessages() {
    for (const MqttMessage& message : m_client->takeMessages())
        handle(message);
}

void MqttBridge::answer(const Json& body) {
    // QoS 0: an answer is worth less than keeping a flood of them from piling up.
    m_client->publish(topic("result"), dumped(body), 0, false);
}

void MqttBridge::refuse(const std::string& sentence, const std::string& field) {
    BoardRefusal refusal;
    refusal.error = sentence;
    refusal.field = field;
    answer(boardRefusalJson(refusal));
}

void MqttBridge::handle(const MqttMessage& message) {
    const std::string prefix = m_settings.prefix + "/";
    if (!message.topic.starts_with(prefix))
        return;
    const std::string tail = message.topic.substr(prefix.size());
    const bool card = tail.starts_with("cards/");
    // A command left retained on the broker would run again on every connect.
    if (message.retained && !card)
        return;
    if (message.tooLarge)
        return refuse("The payload is larger than " +
                          std::to_string(MqttClient::kMaxPayload / 1024) + " KiB.",
                      "payload");
    if (!validUtf8(message.payload))
        return refuse("The payload is not UTF-8 text.", "payload");

    // JSON when it looks like an object, else plain text.
    const std::string text = trimmed(message.payload);
    std::optional<Json> body;
    if (text.starts_with('{')) {
        body = json::parse(text, kMaxValues);
        if (!body)
            return refuse("The payload is not valid JSON.", "payload");
    }

    if (tail == "notify") {
        if (!body) {
            if (text.empty())
                return refuse("text is required.", "text");
            body = Json{{"text", text}};
        }
        auto read = readNoticeRequest(*body);
        if (!read)
            return answer(boardRefusalJson(read.error()));
        const auto ignored = read->ignored;
        auto done = m_board.notify(std::move(*read), kSource);
        return answer(done ? answerJson(*done, ignored) : boardRefusalJson(done.error()));
    }
    if (tail == "notify/dismiss") {
        std::optional<std::string> name;
        if (body && body->contains("name") && (*body)["name"].is_string())
            name = (*body)["name"].get<std::string>();
        else if (body)
            return refuse("name must be a string.", "name");
        else if (!text.empty())
            name = text;
        if (name)
            if (auto bad = checkRecordName(*name))
                return answer(boardRefusalJson(*bad));
        auto done = m_board.dismiss(name);
        return answer(done ? answerJson(*done, {}) : boardRefusalJson(done.error()));
    }
    if (card) {
        const std::string name = tail.substr(6);
        if (auto bad = checkRecordName(name))
            return answer(boardRefusalJson(*bad));
        if (text.empty()) {
            auto done = m_board.removeCard(name);
            // An empty retained payload clears the broker's copy too; a card that is already
            // gone is no news then.
            if (!done && message.retained)
                return;
            return answer(done ? answerJson(*done, {}) : boardRefusalJson(done.error()));
        }
        if (!body)
            body = Json{{"text", text}};
        auto read = readCardRequest(*body, name);
        if (!read)
            return answer(boardRefusalJson(read.error()));
        const auto ignored = read->ignored;
        auto done = m_board.setCard(std::move(*read), kSource);
        return answer(done ? answerJson(*done, ignored) : boardRefusalJson(done.error()));
    }
    if (tail == "mode/set") {
        std::string raw = text;
        if (body)
            raw = body->contains("mode") && (*body)["mode"].is_string()
                      ? (*body)["mode"].get<std::string>()
                      : std::string();
        const auto mode = deckModeFromRaw(raw);
        if (!mode)
            return refuse("mode must be one of clock, tasks, focus, wallpaper.", "mode");
        m_companion.setMode(*mode);
        return answer(Json{{"message", "The mode is " + raw + "."}});
    }
    if (tail == "message") {
        std::string words = text;
        if (body)
            words = body->contains("text") && (*body)["text"].is_string()
                        ? trimmed((*body)["text"].get<std::string>())
                        : std::string();
        if (words.empty())
            return refuse("text is required.", "text");
        if (words.size() > 500)
            return refuse("text must be at most 500 characters.", "text");
        for (unsigned char c : words)
            if (c < 0x20 || c == 0x7f)
                return refuse("text must not hold control characters.", "text");
        m_companion.showMessage(words, 6.0);
        return answer(Json{{"message", "Message sent to the display."}});
    }
    if (tail == "task/complete") {
        const auto current = m_companion.state().current();
        if (!current || current->done)
            return refuse("There is no current task to complete.", "");
        m_companion.setTaskDone(current->id, true);
        return answer(Json{{"message", "Completed \"" + current->title + "\"."}});
    }
}

Json MqttBridge::stateJson() const {
    const DeckState& state = m_companion.state();
    Json body = Json::object();
    body["mode"] = std::string(rawValue(state.mode));
    const auto current = state.current();
    body["task"] = current && !current->done ? Json(current->title) : Json(nullptr);
    int left = 0;
    for (const DeckTask& task : state.tasks())
        left += task.done ? 0 : 1;
    body["tasksLeft"] = left;
    const FocusTimer timer = state.timer();
    const bool running = timer.endsAt.has_value();
    const double remaining = std::max(0.0, timer.remainingAt(m_companion.now()));
    body["focusRunning"] = running;
    body["focusMinutesLeft"] = running || remaining < timer.minutes * 60.0
                                   ? static_cast<int>(std::ceil(remaining / 60.0))
                                   : 0;
    body["displays"] = m_admission.connectedDeviceNames().size();
    const Notice* showing = m_board.board().showing();
    body["notice"] = showing ? Json(showing->text) : Json(nullptr);
    return body;
}

void MqttBridge::publishState(bool force) {
    if (!m_client->isConnected())
        return;
    std::string state = dumped(stateJson());
    if (!force && state == m_lastState)
        return;
    if (m_client->publish(topic("state"), state, 1, true))
        m_lastState = std::move(state);
}

Json MqttBridge::discoveryPayload() const {
    const std::string availability = topic("availability");
    const std::string state = topic("state");
    const std::string id = m_settings.deviceId;
    const auto component = [&](const char* platform, const char* key, const char* name) {
        Json c = Json::object();
        c["platform"] = platform;
        c["unique_id"] = id + "_" + key;
        c["name"] = name;
        return c;
    };
    Json components = Json::object();

    Json notify = component("notify", "notify", "Notice");
    notify["command_topic"] = topic("notify");
    notify["icon"] = "mdi:message-text";
    components["notice"] = notify;

    Json mode = component("select", "mode", "Mode");
    mode["command_topic"] = topic("mode/set");
    mode["state_topic"] = state;
    mode["value_template"] = "{{ value_json.mode }}";
    mode["options"] = Json::array({"clock", "tasks", "focus", "wallpaper"});
    components["mode"] = mode;

    Json task = component("sensor", "task", "Current task");
    task["state_topic"] = state;
    task["value_template"] = "{{ value_json.task if value_json.task else '' }}";
    task["icon"] = "mdi:format-list-checks";
    components["task"] = task;

    Json left = component("sensor", "tasks_left", "Tasks left");
    left["state_topic"] = state;
    left["value_template"] = "{{ value_json.tasksLeft }}";
    left["state_class"] = "measurement";
    components["tasks_left"] = left;

    Json focus = component("sensor", "focus_left", "Focus time left");
    focus["state_topic"] = state;
    focus["value_template"] = "{{ value_json.focusMinutesLeft }}";
    focus["unit_of_measurement"] = "min";
    focus["device_class"] = "duration";
    components["focus_left"] = focus;

    Json displays = component("binary_sensor", "display_connected", "Display connected");
    displays["state_topic"] = state;
    displays["value_template"] = "{{ 'ON' if value_json.displays > 0 else 'OFF' }}";
    displays["payload_on"] = "ON";
    displays["payload_off"] = "OFF";
    displays["device_class"] = "connectivity";
    components["display_connected"] = displays;

    Json dismiss = component("button", "dismiss", "Dismiss notice");
    dismiss["command_topic"] = topic("notify/dismiss");
    dismiss["payload_press"] = "";
    components["dismiss"] = dismiss;

    Json complete = component("button", "complete_task", "Complete current task");
    complete["command_topic"] = topic("task/complete");
    complete["payload_press"] = "PRESS";
    components["complete_task"] = complete;

    Json payload = Json::object();
    payload["device"] = Json{{"identifiers", Json::array({id})},
                             {"name", "Velmora"},
                             {"manufacturer", "Velmora"},
                             {"model", "Velmora for Linux"},
                             {"sw_version", VELMORA_VERSION}};
    payload["origin"] = Json{{"name", "Velmora"}, {"sw_version", VELMORA_VERSION}};
    payload["components"] = components;
    payload["availability"] = Json::array({Json{{"topic", availability},
                                                {"payload_available", "online"},
                                                {"payload_not_available", "offline"}}});
    payload["qos"] = 1;
    return payload;
}

}  // namespace velmora

#pragma once
// The companion's MQTT settings, from the [mqtt] group of the companion's settings file:
//
//   broker          mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty or absent: MQTT is off
//   user            the broker's user name (optional)
//   clientId        the client id (default velmora-<stable id>)
//   prefix          the topic prefix (default velmora/<host name>)
//   discovery       true/false: the Home Assistant device (default true)
//   discoveryPrefix Home Assistant's discovery prefix (default homeassistant)
//   caFile          a CA file for mqtts:// (default: the system's CA store)
//
// There is no password setting: a password never goes into a file, so only brokers that let
// this client in without one are supported for now.
// Thread: any; pure functions (readMqttSettings reads the QSettings it is given).

#include <QSettings>
#include <optional>
#include <string>

#include "kit/model/result.h"

namespace velmora {

struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;
    bool operator==(const BrokerAddress&) const = default;
};

// "mqtt://host", "mqtts://host:8883"; the failure is a sentence.
Result<BrokerAddress, std::string> parseBrokerURL(const std::string& url);

struct MqttSettings {
    std::string brokerURL;
    BrokerAddress broker;
    std::string user;
    std::string clientId;
    std::string prefix;
    bool discovery = true;
    std::string discoveryPrefix = "homeassistant";
    std::string caFile;
    std::string deviceId;  // stable: the same on every start for this user on this computer
};

// Absent when no broker is set (MQTT off); a failure names the bad setting.
Result<std::optional<MqttSettings>, std::string> readMqttSettings(QSettings& settings);

// A topic level made of a host name: characters MQTT gives meaning to (/ + #) and anything not
// A-Z a-z 0-9 - _ become '-'; empty: "linux".
std::string topicLevel(const std::string& name);

}  // namespace velmora

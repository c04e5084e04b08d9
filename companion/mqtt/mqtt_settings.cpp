/*
 * Turns the mqtt group of the settings into a checked MqttSettings, or into a sentence that names
 * the wrong key. readMqttSettings() reads the raw texts, has parseBrokerURL() split the address,
 * then fills empty fields with defaults before validating, so default prefixes pass the same
 * checks as typed ones. Without a broker it returns an empty optional, which is not an error, and
 * checks nothing else. The default client id and prefix come from the machine, through
 * stableDeviceId() and topicLevel().
 */
#include "companion/mqtt/mqtt_settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QSysInfo>
#include <charconv>

namespace velmora {

namespace {

constexpr std::size_t kMaxSetting = 1024;

// + and # are MQTT's wildcards and may not stand in a topic that is published to. The loop
// variable is unsigned so that UTF-8 bytes from 0x80 up pass instead of comparing as negative.
// Slashes inside are fine, as in velmora/host; one at either end would add an empty level.
bool validTopicPart(const std::string& text) {
    if (text.empty() || text.size() > 256)
        return false;
    for (unsigned char c : text)
        if (c == '+' || c == '#' || c < 0x20 || c == 0x7f)
            return false;
    return text.front() != '/' && text.back() != '/';
}

// The same machine and home directory give the same id on each run, and accounts with different
// home paths get different ones. The result is velmora_ and 16 hex digits; readMqttSettings()
// relies on that start being 8 characters long.
std::string stableDeviceId() {
    QByteArray seed = QSysInfo::machineUniqueId();
    if (seed.isEmpty())
        seed = QSysInfo::machineHostName().toUtf8();
    seed += '\n' + QDir::homePath().toUtf8();
    return "velmora_" + QCryptographicHash::hash(seed, QCryptographicHash::Sha256)
                            .toHex()
                            .left(16)
                            .toStdString();
}

}  // namespace

Result<BrokerAddress, std::string> parseBrokerURL(const std::string& url) {
    BrokerAddress address;
    std::string_view rest(url);
    if (rest.starts_with("mqtts://")) {
        address.tls = true;
        address.port = 8883;
        rest.remove_prefix(8);
    } else if (rest.starts_with("mqtt://")) {
        rest.remove_prefix(7);
    } else {
        return unexpected(std::string("The broker must be an mqtt:// or mqtts:// address."));
    }
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    std::string_view host = rest;
    // Brackets let an IPv6 host hold colons: [::1]:1884 gives the host ::1 and leaves :1884 in
    // rest.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return unexpected(std::string("The broker's address is not a host name."));
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return unexpected(std::string("The broker's address is not a host name."));
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        rest.remove_prefix(colon);
    } else {
        rest = {};
    }
    // Here rest is empty, which leaves address.port as it was, or begins with the colon. A colon
    // with nothing after it is refused because from_chars finds no digits, and 1883x because
    // parsing stops before the end.
    if (!rest.empty()) {
        rest.remove_prefix(1);
        int port = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
        if (error != std::errc() || end != rest.data() + rest.size() || port < 1 || port > 65535)
            return unexpected(std::string("The broker's port must be a number from 1 to 65535."));
        address.port = port;
    }
    // A path, a query or a login in the address, as in user@host, is refused here.
    if (host.empty() || host.size() > 253 ||
        host.find_first_of("/@?# \t") != std::string_view::npos)
        return unexpected(std::string("The broker's address is not a host name."));
    address.host = std::string(host);
    return address;
}

// Works on bytes, so a letter of two UTF-8 bytes becomes two dashes: büro gives b--ro. A slash
// turns into a dash too, which keeps the name to one topic level.
std::string topicLevel(const std::string& name) {
    std::string level;
    for (char c : name.substr(0, 64)) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        level += plain ? c : '-';
    }
    return level.empty() ? std::string("linux") : level;
}

Result<std::optional<MqttSettings>, std::string> readMqttSettings(QSettings& settings) {
    settings.beginGroup(QStringLiteral("mqtt"));
    // A missing key reads as an empty text, the same as one left blank.
    const auto text = [&](const char* key) {
        return settings.value(QLatin1String(key))
            .toString()
            .trimmed()
            .left(kMaxSetting)
            .toStdString();
    };
    MqttSettings read;
    read.brokerURL = text("broker");
    read.user = text("user");
    read.clientId = text("clientId");
    read.prefix = text("prefix");
    read.discoveryPrefix = text("discoveryPrefix");
    read.caFile = text("caFile");
    const QString discovery = settings.value(QStringLiteral("discovery")).toString().trimmed();
    settings.endGroup();
    if (read.brokerURL.empty())
        return std::optional<MqttSettings>();

    auto broker = parseBrokerURL(read.brokerURL);
    if (!broker)
        return unexpected("mqtt/broker: " + broker.error());
    read.broker = *broker;
    if (discovery.isEmpty() || discovery == QLatin1String("true"))
        read.discovery = true;
    else if (discovery == QLatin1String("false"))
        read.discovery = false;
    else
        return unexpected(std::string("mqtt/discovery must be true or false."));
    read.deviceId = stableDeviceId();
    // Cutting off velmora_ leaves the 16 hex digits, so the default is 24 characters long, well
    // within the limit below.
    if (read.clientId.empty())
        read.clientId = "velmora-" + read.deviceId.substr(8);
    if (read.clientId.size() > 64)
        return unexpected(std::string("mqtt/clientId must be at most 64 characters."));
    if (read.prefix.empty())
        read.prefix = "velmora/" + topicLevel(QSysInfo::machineHostName().toStdString());
    if (read.discoveryPrefix.empty())
        read.discoveryPrefix = "homeassistant";
    if (!validTopicPart(read.prefix))
        return unexpected(std::string(
            "mqtt/prefix must be a topic without + or #, not starting or ending with /."));
    if (!validTopicPart(read.discoveryPrefix))
        return unexpected(std::string(
            "mqtt/discoveryPrefix must be a topic without + or #, not starting or ending with /."));
    return std::optional<MqttSettings>(std::move(read));
}

}  // namespace velmora

// The broker's address and the [mqtt] settings: what turns MQTT on, and the sentences for what
// cannot be used.
#include "companion/mqtt/mqtt_settings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace velmora {
namespace {

// Each case pairs a URL with the address expected from it; std::nullopt marks a URL that must be
// refused with a non-empty sentence.
TEST(MqttSettingsTest, BrokerAddresses) {
    struct Case {
        std::string url;
        std::optional<BrokerAddress> read;
    };
    for (const Case& c : {
             Case{"mqtt://nas.local", BrokerAddress{"nas.local", 1883, false}},
             Case{"mqtt://10.0.0.2:1884/", BrokerAddress{"10.0.0.2", 1884, false}},
             Case{"mqtts://broker", BrokerAddress{"broker", 8883, true}},
             Case{"mqtts://[::1]:9000", BrokerAddress{"::1", 9000, true}},
             Case{"http://broker", std::nullopt},
             Case{"mqtt://", std::nullopt},
             Case{"mqtt://host:0", std::nullopt},
             Case{"mqtt://host:99999", std::nullopt},
             Case{"mqtt://host:12ab", std::nullopt},
             Case{"mqtt://user@host", std::nullopt},
         }) {
        const auto read = parseBrokerURL(c.url);
        EXPECT_EQ(read.has_value(), c.read.has_value()) << c.url;
        // EXPECT_EQ above does not stop the test, so both sides are checked again before they are
        // dereferenced.
        if (read && c.read) {
            EXPECT_EQ(*read, *c.read) << c.url;
        }
        if (!read) {
            EXPECT_FALSE(read.error().empty());
        }
    }
}

TEST(MqttSettingsTest, OffWithoutABrokerAndDefaultsWithOne) {
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("velmora.conf")), QSettings::IniFormat);
    auto off = readMqttSettings(settings);
    // Two layers are told apart here: the read succeeds, yet the optional inside it is empty
    // because no broker is set.
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->has_value());

    settings.setValue(QStringLiteral("mqtt/broker"), QStringLiteral("mqtt://127.0.0.1:1883"));
    auto on = readMqttSettings(settings);
    ASSERT_TRUE(on && on->has_value());
    const MqttSettings& read = **on;
    EXPECT_TRUE(read.prefix.starts_with("velmora/"));
    EXPECT_EQ(read.discoveryPrefix, "homeassistant");
    EXPECT_TRUE(read.discovery);
    EXPECT_TRUE(read.deviceId.starts_with("velmora_"));
    // A second read of the same settings must give the same deviceId.
    auto again = readMqttSettings(settings);
    EXPECT_EQ((*again)->deviceId, read.deviceId);

    for (const auto& [key, value] :
         {std::pair{"mqtt/prefix", "a/#"}, std::pair{"mqtt/prefix", "/lead"},
          std::pair{"mqtt/discovery", "maybe"}, std::pair{"mqtt/broker", "tcp://x"}}) {
        QSettings bad(dir.filePath(QStringLiteral("bad.conf")), QSettings::IniFormat);
        // The rounds share bad.conf, so a key left from the round before could cause the refusal
        // instead of the one under test.
        bad.clear();
        // A valid broker comes first, so that only the key set next can be at fault; the
        // mqtt/broker case overwrites it.
        bad.setValue(QStringLiteral("mqtt/broker"), QStringLiteral("mqtt://h"));
        bad.setValue(QLatin1String(key), QLatin1String(value));
        const auto refused = readMqttSettings(bad);
        EXPECT_FALSE(refused) << key << "=" << value;
    }
}

TEST(MqttSettingsTest, HostNamesAsTopicLevels) {
    EXPECT_EQ(topicLevel("desk-pc"), "desk-pc");
    // Each replaced character gives its own '-', the space included.
    EXPECT_EQ(topicLevel("a/b+c#d e"), "a-b-c-d-e");
    EXPECT_EQ(topicLevel(""), "linux");
}

}  // namespace
}  // namespace velmora

// velmora-display's command line: what each option sets, and a clear refusal for what it cannot
// take.
#include "display/display_options.h"

#include <gtest/gtest.h>

namespace velmora::display {
namespace {

std::optional<DisplayOptions> parse(QStringList arguments, QString* error) {
    arguments.prepend(QStringLiteral("velmora-display"));
    bool help = false;
    auto options = parseDisplayArguments(arguments, error, &help);
    EXPECT_FALSE(help);
    return options;
}

// The companion on this computer is tried on the port it listens on: VELMORA_PEER_PORT, as the
// companion reads it, or 7879; a value that is no port is refused by name.
TEST(DisplayOptions, TheLocalCompanionsPortComesFromTheCompanionsVariable) {
    struct Case {
        const char* value;  // null: unset
        quint16 port;       // 0: refused
    };
    for (const Case& c : {Case{nullptr, 7879}, Case{"17879", 17879}, Case{"0", 0}, Case{"65536", 0},
                          Case{"port", 0}, Case{"", 0}}) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            qputenv("VELMORA_PEER_PORT", c.value);
        else
            qunsetenv("VELMORA_PEER_PORT");
        QString error;
        const auto options = parse({}, &error);
        qunsetenv("VELMORA_PEER_PORT");
        if (c.port == 0) {
            EXPECT_FALSE(options);
            EXPECT_EQ(error, QStringLiteral("VELMORA_PEER_PORT must be a port (1 to 65535)"));
        } else {
            ASSERT_TRUE(options) << error.toStdString();
            EXPECT_EQ(options->localPeerPort, c.port);
        }
    }
}

TEST(DisplayOptions, WhatEachOptionSets) {
    QString error;
    const auto plain = parse({}, &error);
    ASSERT_TRUE(plain) << error.toStdString();
    EXPECT_TRUE(plain->hostAddress.isEmpty());
    EXPECT_FALSE(plain->name.isEmpty());
    EXPECT_EQ(plain->configDirectory, defaultConfigDirectory());
    EXPECT_FALSE(plain->use24Hour);
    EXPECT_TRUE(plain->dimAtNight);
    EXPECT_EQ(plain->windowSize, QSize(800, 320));

    const auto set = parse(
        {QStringLiteral("--host"), QStringLiteral("[::1]:7879"), QStringLiteral("--name"),
         QStringLiteral("  Desk  "), QStringLiteral("--12h"), QStringLiteral("--no-night-dim"),
         QStringLiteral("--size"), QStringLiteral("40x16"), QStringLiteral("--fullscreen"),
         QStringLiteral("--frame-out"), QStringLiteral("f.png"), QStringLiteral("--frame-stream"),
         QStringLiteral("-"), QStringLiteral("--config"), QStringLiteral("cfg")},
        &error);
    ASSERT_TRUE(set) << error.toStdString();
    EXPECT_EQ(set->hostAddress, QStringLiteral("::1"));
    EXPECT_EQ(set->hostPort, 7879);
    EXPECT_EQ(set->name, QStringLiteral("Desk"));
    EXPECT_EQ(set->use24Hour, std::optional<bool>(false));
    EXPECT_FALSE(set->dimAtNight);
    EXPECT_EQ(set->windowSize, QSize(40, 16));
    EXPECT_TRUE(set->fullScreen);
    EXPECT_EQ(set->frameOut, QStringLiteral("f.png"));
    EXPECT_EQ(set->frameStream, QStringLiteral("-"));
    EXPECT_EQ(set->configDirectory, QStringLiteral("cfg"));

    // Outputs in the order given, and the X11 spelling of --name (which Qt's X11 platform
    // would otherwise take for itself).
    const auto leds =
        parse({QStringLiteral("-name"), QStringLiteral("Desk Linux"), QStringLiteral("--headless"),
               QStringLiteral("--output"), QStringLiteral("ddp://192.0.2.1"),
               QStringLiteral("--output"), QStringLiteral("sacn://192.0.2.2?universe=4")},
              &error);
    ASSERT_TRUE(leds) << error.toStdString();
    EXPECT_EQ(leds->name, QStringLiteral("Desk Linux"));
    EXPECT_TRUE(leds->headless);
    ASSERT_EQ(leds->outputs.size(), 2u);
    EXPECT_EQ(leds->outputs[0].protocol, led::Protocol::Ddp);
    EXPECT_EQ(leds->outputs[1].universe, 4);
    EXPECT_FALSE(plain->headless);
    EXPECT_TRUE(plain->outputs.empty());

    const auto largest = parse({QStringLiteral("--size"), QStringLiteral("16384X16384")}, &error);
    ASSERT_TRUE(largest) << error.toStdString();
    EXPECT_EQ(largest->windowSize, QSize(16384, 16384));
}

TEST(DisplayOptions, RefusalsSayWhat) {
    struct Case {
        QStringList arguments;
        const char* says;
    };
    for (const Case& c : {
             Case{{QStringLiteral("--size"), QStringLiteral("39x16")}, "--size wants WxH"},
             Case{{QStringLiteral("--size"), QStringLiteral("16384x16385")}, "--size wants WxH"},
             Case{{QStringLiteral("--size"), QStringLiteral("12x")}, "--size wants WxH"},
             Case{{QStringLiteral("--12h"), QStringLiteral("--24h")}, "exclude each other"},
             Case{{QStringLiteral("--name"), QStringLiteral("   ")}, "--name must not be empty"},
             Case{{QStringLiteral("--frame-out"), QString()}, "want a path"},
             Case{{QStringLiteral("--frame-stream"), QString()}, "want a path"},
             Case{{QStringLiteral("--host"), QStringLiteral("desk")}, "--host wants ADDR:PORT"},
             Case{{QStringLiteral("--config"), QString()}, "--config wants a folder"},
             Case{{QStringLiteral("extra")},
                  "unexpected argument extra (see velmora-display --help)"},
             Case{{QStringLiteral("--bogus")},
                  "unknown option --bogus (see velmora-display --help)"},
             Case{{QStringLiteral("--help-all")}, "unknown option --help-all"},
             Case{{QStringLiteral("-display"), QStringLiteral(":1")}, "unknown option -display"},
             Case{{QStringLiteral("--host")}, "--host wants ADDR:PORT"},
             Case{{QStringLiteral("--output"), QStringLiteral("ddp://")},
                  "--output \"ddp://\": no host"},
             Case{{QStringLiteral("--headless"), QStringLiteral("--fullscreen")},
                  "--headless has none"},
             Case{{QStringLiteral("--size"), QStringLiteral("80x32"), QStringLiteral("--headless")},
                  "--headless has none"},
             Case{[] {
                      QStringList many;
                      for (int i = 0; i <= led::kMaxOutputs; ++i)
                          many << QStringLiteral("--output") << QStringLiteral("ddp://h");
                      return many;
                  }(),
                  "at most 16 --output"},
         }) {
        QString error;
        EXPECT_FALSE(parse(c.arguments, &error)) << c.arguments.join(u' ').toStdString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says)))
            << c.arguments.join(u' ').toStdString() << ": " << error.toStdString();
    }
}

}  // namespace
}  // namespace velmora::display

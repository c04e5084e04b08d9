// The --output URLs: what each part sets, and a clear refusal of everything the display cannot
// drive, before anything starts.
#include "display/led_output_config.h"

#include <gtest/gtest.h>

namespace velmora::display::led {
namespace {

TEST(LedOutputConfig, DefaultsAndWhatEachPartSets) {
    struct Case {
        std::string_view url;
        Protocol protocol;
        std::string_view host;
        int port;
    };
    constexpr Case kCases[] = {
        {"ddp://192.0.2.7", Protocol::Ddp, "192.0.2.7", 4048},
        {"artnet://matrix.local", Protocol::ArtNet, "matrix.local", 6454},
        {"sacn://desk-leds:5569/", Protocol::Sacn, "desk-leds", 5569},
        {"WLED://esp32", Protocol::Wled, "esp32", 21324},
        {"ft://[::1]:1338", Protocol::FlaschenTaschen, "::1", 1338},
        {"ft://[fe80::1]", Protocol::FlaschenTaschen, "fe80::1", 1337},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        std::string error;
        const auto config = parseOutputUrl(c.url, &error);
        ASSERT_TRUE(config) << error;
        EXPECT_EQ(config->protocol, c.protocol);
        EXPECT_EQ(config->host, c.host);
        EXPECT_EQ(config->port, c.port);
        EXPECT_EQ(config->url, c.url);
        EXPECT_EQ(config->layout, Layout::RowMajor);
        EXPECT_EQ(config->rotate, 0);
        EXPECT_EQ(config->brightness, 100);
        EXPECT_EQ(config->panelWidth, 40);
        EXPECT_EQ(config->panelHeight, 16);
        EXPECT_FALSE(config->keepLast);
    }

    std::string error;
    const auto all = parseOutputUrl(
        "artnet://10.0.0.9?universe=3&layout=serpentine-columns&rotate=270&flip=vertical&"
        "brightness=40&gamma=2.2&panel=32x64&offset=8,12&keep-last=true",
        &error);
    ASSERT_TRUE(all) << error;
    EXPECT_EQ(all->universe, 3);
    EXPECT_EQ(all->layout, Layout::SerpentineColumns);
    EXPECT_EQ(all->rotate, 270);
    EXPECT_EQ(all->flip, Flip::Vertical);
    EXPECT_EQ(all->brightness, 40);
    EXPECT_DOUBLE_EQ(all->gamma, 2.2);
    EXPECT_EQ(all->panelWidth, 32);
    EXPECT_EQ(all->panelHeight, 64);
    EXPECT_EQ(all->offsetX, 8);
    EXPECT_EQ(all->offsetY, 12);
    EXPECT_TRUE(all->keepLast);
    EXPECT_EQ(universesNeeded(*all), 13);  // 2,048 LEDs, 170 a universe

    const auto sacn = parseOutputUrl("sacn://h?priority=150", &error);
    ASSERT_TRUE(sacn) << error;
    EXPECT_EQ(sacn->universe, 1) << "E1.31 universes start at 1";
    EXPECT_EQ(sacn->priority, 150);
    const auto ft = parseOutputUrl("ft://h?x=5&y=8&z=13", &error);
    ASSERT_TRUE(ft) << error;
    EXPECT_EQ(std::tie(ft->ftX, ft->ftY, ft->ftZ), std::make_tuple(5, 8, 13));
    const auto wled = parseOutputUrl("wled://h?timeout=5", &error);
    ASSERT_TRUE(wled) << error;
    EXPECT_EQ(wled->timeoutSeconds, 5);
    // The last universes that still fit.
    EXPECT_TRUE(parseOutputUrl("artnet://h?universe=32764", &error)) << error;
    EXPECT_TRUE(parseOutputUrl("sacn://h?universe=63996", &error)) << error;
}

// Every receiver is refreshed at least once a second, and inside its own time-out.
TEST(LedOutputConfig, KeepAliveIsWithinEveryReceiversTimeOut) {
    std::string error;
    for (const char* url : {"ddp://h", "artnet://h", "sacn://h", "wled://h?timeout=1", "wled://h",
                            "wled://h?timeout=200", "ft://h"}) {
        SCOPED_TRACE(url);
        const auto config = parseOutputUrl(url, &error);
        ASSERT_TRUE(config) << error;
        const auto every = keepAliveInterval(*config);
        EXPECT_LE(every.count(), 1000);
        EXPECT_GT(every.count(), 0);
        if (config->protocol == Protocol::Wled) {
            EXPECT_LE(every.count() * 2, config->timeoutSeconds * 1000);
        }
    }
}

TEST(LedOutputConfig, RefusalsSayWhat) {
    struct Case {
        std::string_view url;
        std::string_view says;
    };
    constexpr Case kCases[] = {
        {"192.0.2.7", "not a URL"},
        {"ddp://", "no host"},
        {"ddp://:4048", "no host"},
        {"artnet://?universe=1", "no host"},
        {"http://192.0.2.7", "unknown protocol \"http\" (known: ddp, artnet, sacn, wled, ft)"},
        {"ddp://h:0", "port 0 is out of range (1-65535)"},
        {"ddp://h:65536", "port 65536 is out of range (1-65535)"},
        {"ddp://h:99999999999", "is out of range (1-65535)"},
        {"ddp://h:", "the port is missing"},
        {"ddp://h:-1", "port -1 is out of range"},
        {"ddp://[::1", "closing ]"},
        {"ddp://[zz]", "is not an IPv6 address"},
        {"ddp://h/leds", "a path is not used"},
        {"ddp://me@h", "a user name is not used"},
        {"ddp://bad host", "is not a host name or address"},
        {"artnet://h?universe=32768", "universe \"32768\" is out of range (0-32767)"},
        {"artnet://h?universe=-1", "is out of range (0-32767)"},
        {"artnet://h?universe=32765", "universes 32765 to 32768 are out of range"},
        {"sacn://h?universe=0", "universe \"0\" is out of range (1-63999)"},
        {"sacn://h?universe=64000", "is out of range (1-63999)"},
        {"sacn://h?universe=63997", "universes 63997 to 64000 are out of range"},
        {"sacn://h?priority=201", "priority wants 0 to 200"},
        {"ddp://h?universe=1", "unknown option \"universe\" (ddp:// takes layout, rotate, flip"},
        {"ddp://h?colour=red", "unknown option \"colour\""},
        {"ddp://h?layout=zigzag",
         "unknown layout \"zigzag\" (row-major, column-major, "
         "serpentine-rows, serpentine-columns)"},
        {"ddp://h?rotate=45", "rotate wants 0, 90, 180 or 270"},
        {"ddp://h?flip=both", "flip wants none, horizontal or vertical"},
        {"ddp://h?brightness=101", "brightness wants 0 to 100"},
        {"ddp://h?gamma=9", "gamma wants a number from 0.5 to 4"},
        {"ddp://h?gamma=1e0", "gamma wants a number"},
        // A turn or an offset without panel= says which panel= to add.
        {"ddp://h?rotate=90", "rotate=90 needs the panel's size: add panel=16x40"},
        {"ddp://h?rotate=270&offset=2,3",
         "rotate=270 with offset=2,3 needs the panel's size: add panel=18x43"},
        {"ddp://h?offset=1,0", "offset=1,0 needs the panel's size: add panel=41x16"},
        {"ddp://h?offset=4096,0", "the frame (40x16 at 4096,0) needs a 4136x16 panel, larger"},
        {"ddp://h?rotate=90&offset=0,4060", "needs a 16x4100 panel, larger than any"},
        // A panel given that is too small: the size that fits, and the offsets that would.
        {"ddp://h?panel=39x16",
         "the panel (39x16) is smaller than the frame (40x16 at 0,0): give panel=40x16 or larger"},
        {"ddp://h?rotate=90&panel=16x39", "(16x40 at 0,0): give panel=16x40 or larger"},
        {"ddp://h?panel=64x32&offset=30,0",
         "smaller than the frame (40x16 at 30,0): give panel=70x32 or larger, or an offset of "
         "at most 24,16"},
        // 4096x17 would be too many LEDs: the frame's own need instead.
        {"ddp://h?panel=4096x16&offset=1,1",
         "give panel=41x17 or larger, or an offset of at most 4056,0"},
        {"ddp://h?keep-last=yes", "keep-last wants true or false, not \"yes\""},
        {"ddp://h?panel=300x300", "panel wants WxH of at most 65536 LEDs"},
        {"ddp://h?panel=64", "panel wants WxH"},
        {"ddp://h?offset=1", "offset wants X,Y"},
        {"ddp://h?layout", "\"layout\" wants a value"},
        {"ddp://h?rotate=90&rotate=0", "\"rotate\" is given twice"},
        {"ft://h?z=16", "z wants 0 to 15"},
        {"ft://h?panel=256x100", "does not fit in one datagram"},
        {"wled://h?timeout=0", "timeout wants 1 to 254"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        std::string error;
        EXPECT_FALSE(parseOutputUrl(c.url, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.rfind("--output \"", 0), 0u) << "names the option: " << error;
    }
}

}  // namespace
}  // namespace velmora::display::led

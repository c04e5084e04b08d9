#include "companion/core/known_device.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(KnownDevice, RoundTripsWithPlainIsoDates) {
    const std::vector<KnownDevice> devices{
        {"ipad-1", "Desk", true, Date{1797403578.75}, "ab12"},
        {"ipad-2", "Kitchen", false, std::nullopt, std::nullopt},
    };
    const std::string text = encodeKnownDevices(devices);
    EXPECT_NE(text.find("\"lastSeen\": \"2026-12-16T06:46:18Z\""), std::string::npos) << text;
    EXPECT_EQ(text.find("lastSeen\": null"), std::string::npos);
    auto back = decodeKnownDevices(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].lastSeen, Date{1797403578});
    EXPECT_EQ((*back)[0].fingerprint, "ab12");
    EXPECT_EQ((*back)[1], devices[1]);
}

TEST(KnownDevice, OneBrokenRecordMakesTheFileUnreadable) {
    for (const char* text : {
             R"([{"id":"a","name":"A","allowed":true},{"id":"b","name":"B"}])",
             R"([{"id":"a","name":"A","allowed":true,"lastSeen":"yesterday"}])",
             R"([{"id":"a","name":"A","allowed":"yes"}])",
             R"({"id":"a","name":"A","allowed":true})",
             "",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeKnownDevices(text));
    }
    // Older files without fingerprints, and null optionals, still read.
    auto ok =
        decodeKnownDevices(R"([{"id":"a","name":"A","allowed":true,"lastSeen":null,"extra":1}])");
    ASSERT_TRUE(ok);
    EXPECT_FALSE((*ok)[0].fingerprint);
}

}  // namespace
}  // namespace velmora

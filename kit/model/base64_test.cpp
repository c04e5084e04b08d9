#include "kit/model/base64.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64::encode(bytes(plain)), encoded);
        EXPECT_EQ(base64::decode(encoded), bytes(plain));
    }
    const std::vector<std::uint8_t> all = [] {
        std::vector<std::uint8_t> v;
        for (int i = 0; i < 256; ++i)
            v.push_back(static_cast<std::uint8_t>(i));
        return v;
    }();
    EXPECT_EQ(base64::decode(base64::encode(all)), all);
    // A picture's worth: decoded into a block that takes huge pages where offered, without and
    // with padding at the end.
    for (std::size_t size : {std::size_t{6 << 20}, std::size_t{(6 << 20) + 1}}) {
        std::vector<std::uint8_t> big(size);
        for (std::size_t i = 0; i < size; ++i)
            big[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
        EXPECT_EQ(base64::decode(base64::encode(big)), big);
    }
}

TEST(Base64, RefusesAnythingButStrictStandardText) {
    for (const char* text :
         {"Zg", "Zg=", "Zm9v\n", "Zm9v YmFy", "Zm-v", "Zm_v", "Z===", "Zg==Zg==", "=Zg=",
          "Zh==",  // unused bits set
          "Zm9=",  // unused bits set
          "Zm9vYg=a"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64::decode(text));
    }
}

}  // namespace
}  // namespace velmora

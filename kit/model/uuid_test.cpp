#include "kit/model/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
    auto lower = Uuid::parse("6fa459ea-ee8a-3ca4-894e-db77e160355e");
    auto upper = Uuid::parse("6FA459EA-EE8A-3CA4-894E-DB77E160355E");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->string(), "6FA459EA-EE8A-3CA4-894E-DB77E160355E");
}

TEST(Uuid, RefusesAnythingButTheHyphenatedForm) {
    for (const char* text : {
             "",
             "6FA459EA-EE8A-3CA4-894E-DB77E160355",    // one digit short
             "6FA459EA-EE8A-3CA4-894E-DB77E160355EE",  // one digit long
             "6FA459EAEE8A3CA4894EDB77E160355E",       // no hyphens
             "6FA459EA-EE8A-3CA4-894E_DB77E160355E",   // wrong separator
             "6FA459E-AEE8A-3CA4-894E-DB77E160355E",   // hyphen misplaced
             "6FA459EA-EE8A-3CA4-894E-DB77E160355G",   // not hexadecimal
             "{FA459EA-EE8A-3CA4-894E-DB77E160355E}",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Uuid::parse(text));
    }
}

TEST(Uuid, RandomIsVersionFourAndFresh) {
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::random();
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
        EXPECT_EQ(Uuid::parse(id.string()), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velmora

/*
 * Runs chooseDevice over one fixed set of candidates and a table of typed words, checking kind,
 * id, code and match count for each row. The candidates are built to collide: one id asks twice
 * under different codes, two ids share a start, and one device's id is another's name. Rows are
 * independent, since the function keeps nothing between calls. A new candidate can change the
 * expected count or kind of rows already there.
 */
#include "companion/control/device_choice.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Waiting requests (with codes; B asks twice, with two certificates) and known devices (without).
const std::vector<DeviceCandidate> kCandidates = {
    {"3127ABCD-1111-4000-8000-00000000000A", "Kitchen", "3127 6339"},
    {"9F00EEEE-2222-4000-8000-00000000000B", "Desk one", "1111 2222"},
    {"9F00EEEE-2222-4000-8000-00000000000B", "Desk one", "3333 4444"},
    {"9F01CCCC-3333-4000-8000-00000000000C", "Desk two", "5555 6666"},
    {"porch", "Hall", ""},
    {"hall", "Attic", ""},
    {"caf\u00e9-7", "Caf\u00e9 \u00d6lm", ""},
};
// Taken by position, so these must stay below kCandidates, and reordering it changes whom they
// mean. Entries 1 and 2 share kB's id, which is why kC comes from entry 3.
const std::string kA = kCandidates[0].id;
const std::string kB = kCandidates[1].id;
const std::string kC = kCandidates[3].id;

TEST(DeviceChoice, NamesADeviceByIdNameOrCode) {
    using Kind = DeviceChoice::Kind;
    // For Unknown and Ambiguous rows id and chosenCode stay empty, and the test checks that too.
    // matches counts candidates, not devices: two claims to one id give 2.
    struct Case {
        const char* what;
        std::string typed;
        std::string code;
        Kind kind;
        std::string id;          // Found
        std::string chosenCode;  // Found
        std::size_t matches;
    };
    // "3127" alone is all digits but not equal to the full code 31276339, so it falls through to
    // the start of kA's id. "9f0" starts the ids of both kB claims and of kC: three matches, two
    // ids, so Ambiguous. With "5555 6666" added, only kC's candidate shows that code and the other
    // two drop out.
    const Case cases[] = {
        {"the id as shown", kA, "", Kind::Found, kA, "", 1},
        {"the id in lower case", "3127abcd-1111-4000-8000-00000000000a", "", Kind::Found, kA, "",
         1},
        {"the start of the id", "3127ab", "", Kind::Found, kA, "", 1},
        {"the start of the id, digits only", "3127", "", Kind::Found, kA, "", 1},
        {"the name in another case", "kITCHEN", "", Kind::Found, kA, "", 1},
        {"a name beyond ASCII in another case", "CAF\u00c9 \u00f6LM", "", Kind::Found,
         "caf\u00e9-7", "", 1},
        {"the code as shown", "3127 6339", "", Kind::Found, kA, "3127 6339", 1},
        {"the code with a dash", "3127-6339", "", Kind::Found, kA, "3127 6339", 1},
        {"the code in one piece", "31276339", "", Kind::Found, kA, "3127 6339", 1},
        {"the code without quotes", "3127", "6339", Kind::Found, kA, "3127 6339", 1},
        {"the code of a second claim", "3333 4444", "", Kind::Found, kB, "3333 4444", 1},
        {"a name without quotes", "Desk", "one", Kind::Found, kB, "", 2},
        {"two claims to one id: found, the decision asks for the code", "desk one", "", Kind::Found,
         kB, "", 2},
        {"a code picks one of the claims", "desk one", "3333-4444", Kind::Found, kB, "3333 4444",
         1},
        {"a code no claim shows is passed on as typed", "kitchen", "9999 9999", Kind::Found, kA,
         "9999 9999", 1},
        {"a start shared by several ids", "9f0", "", Kind::Ambiguous, "", "", 3},
        {"a code picks among the ids a start names", "9F0", "5555 6666", Kind::Found, kC,
         "5555 6666", 1},
        // One device's id is another's name: neither way of naming outranks the other.
        {"an id that is another's name", "HALL", "", Kind::Ambiguous, "", "", 2},
        {"a short id", "Porch", "", Kind::Found, "porch", "", 1},
        {"words after a name that are not a code", "kitchen", "sink", Kind::Unknown, "", "", 0},
        {"a name's start is not enough", "desk", "", Kind::Unknown, "", "", 0},
        {"half a code is not a code", "6339", "", Kind::Unknown, "", "", 0},
        {"nobody", "nobody", "", Kind::Unknown, "", "", 0},
        {"nothing", "  ", "", Kind::Unknown, "", "", 0},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message; the EXPECT checks let the remaining rows run after
        // one fails.
        SCOPED_TRACE(c.what);
        const DeviceChoice choice = chooseDevice(c.typed, c.code, kCandidates);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.id, c.id);
        EXPECT_EQ(choice.code, c.chosenCode);
        EXPECT_EQ(choice.matches.size(), c.matches);
    }
}

}  // namespace
}  // namespace velmora

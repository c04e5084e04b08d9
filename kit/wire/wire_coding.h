#pragma once
// Turns a WireMessage into the bytes of one compact JSON envelope and back. Dates travel as
// milliseconds since 1970 (a JSON number, fraction kept), byte strings as standard Base64.
// Thread: any; pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "kit/model/result.h"
#include "kit/wire/wire_message.h"

namespace velmora {

struct WireCoding {
    // Fails (NotEncodable) only for a value JSON cannot hold, such as a non-finite double; the
    // caller then sends nothing.
    static Result<std::string> encode(const WireMessage& message);
    // Absent for anything that does not read as an envelope of version 1 or less.
    static std::optional<WireMessage> decode(std::string_view bytes);
};

}  // namespace velmora

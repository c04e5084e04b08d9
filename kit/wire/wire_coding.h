#pragma once
// Turns a WireMessage into the bytes of one compact JSON envelope and back. Dates travel as
// milliseconds since 1970 (a JSON number, fraction kept), byte strings as standard Base64.
// Thread: any; pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/model/result.h"
#include "kit/wire/wire_message.h"

namespace velmora {

struct WireCoding {
    // Fails (NotEncodable) only for a value JSON cannot hold, such as a non-finite double, or an
    // icon image its reader would refuse (no frames, too many, a delay out of range); the caller
    // then sends nothing.
    static Result<std::string> encode(const WireMessage& message);
    // Absent for anything that does not read as an envelope of version 1 or less.
    static std::optional<WireMessage> decode(std::string_view bytes);

    // The cases whose message carries a whole value that the next message of the same case
    // replaces: the state (snapshot) and the picture (wallpaper).
    enum class WholeValue { Snapshot, Wallpaper };
    // Which of them an envelope holds, read from its first keys alone and in constant time, so
    // that a reader that has fallen behind can pass over the ones a later message replaces
    // without decoding them. Recognises the plain spellings within the first 256 bytes: "v" (a
    // number) before or after "msg", the case as the first key of "msg", whitespace between
    // tokens, no escapes in those keys. Absent for any other case or spelling. A message it
    // names may still fail to decode (or, with the envelope's key given twice, which no writer
    // does, decode as another case).
    static std::optional<WholeValue> wholeValueCase(std::string_view bytes);
    // Decodes envelopes that arrived one after another, in order, passing over each snapshot and
    // picture that a later one of the same case replaces: of each of those cases only the
    // newest that decodes is kept (an older one is decoded only while every newer one failed
    // to). Everything else that decodes is kept, in order. However many states piled up, the
    // cost is one state's decode.
    static std::vector<WireMessage> decodeNewest(std::span<const std::string_view> envelopes);
};

}  // namespace velmora

// libFuzzer target: state.json as the companion reads it (JSON, then decodeDeckState with dates
// in ISO 8601). A state that decodes must encode, and its encoding must decode to a state that
// encodes to the same document. The state's text, written without the document, must be the
// document's print in the file's layout and in the wire's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/model/deck_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmora::json::DateForm;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto doc = velmora::json::parse(bytes);
    if (!doc)
        return 0;
    const auto state = velmora::decodeDeckState(*doc, DateForm::Iso8601);
    if (!state)
        return 0;
    const auto encoded = velmora::encodeDeckState(*state, DateForm::Iso8601);
    if (!encoded)
        __builtin_trap();
    const auto again = velmora::decodeDeckState(*encoded, DateForm::Iso8601);
    if (!again)
        __builtin_trap();
    const auto reencoded = velmora::encodeDeckState(*again, DateForm::Iso8601);
    if (!reencoded || *reencoded != *encoded)
        __builtin_trap();
    const auto fileText = velmora::encodeDeckStateText(*state, DateForm::Iso8601, {2, true});
    if (!fileText ||
        *fileText != encoded->dump(2, ' ', false, velmora::json::Json::error_handler_t::replace))
        __builtin_trap();
    const auto wire = velmora::encodeDeckState(*state, DateForm::Milliseconds);
    const auto wireText = velmora::encodeDeckStateText(*state, DateForm::Milliseconds, {});
    if (!wire || !wireText || *wireText != wire->dump())
        __builtin_trap();
    return 0;
}

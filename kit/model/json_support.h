#pragma once
// Reading and writing the kit's JSON forms: the shared rules for keys, optionals, integers,
// UUIDs and the two date forms. Internal to the kit's coders: the helpers throw CodingError,
// which each public decode/encode function catches and turns into a Result.
// Thread: any; pure functions.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/model/date.h"
#include "kit/model/result.h"
#include "kit/model/uuid.h"

namespace velmora::json {

using Json = nlohmann::json;

// How dates are written: milliseconds since 1970 as a JSON number (the wire), or an ISO 8601
// string with three fraction digits in UTC (the files). Both readers refuse dates beyond
// Date::maxMilliseconds (InvalidValue), so every date read can be written in either form.
enum class DateForm { Milliseconds, Iso8601 };

struct CodingError {
    Error error;
};

[[noreturn]] void raise(ErrorCode code, std::string message);

// A required key: missing fails with KeyNotFound, null with ValueNotFound.
const Json& require(const Json& object, std::string_view key);
// An optional key: absent when missing or null.
const Json* optional(const Json& object, std::string_view key);

const Json& asObject(const Json& value, std::string_view what);
const Json& asArray(const Json& value, std::string_view what);
std::string readString(const Json& value, std::string_view what);
bool readBool(const Json& value, std::string_view what);
// A 64-bit signed integer: a JSON integer, or a number with no fractional part within range.
std::int64_t readInt64(const Json& value, std::string_view what);
double readDouble(const Json& value, std::string_view what);
Uuid readUuid(const Json& value, std::string_view what);
Date readDate(const Json& value, DateForm form, std::string_view what);

// Fails with NotEncodable when the number is not finite.
Json writeDouble(double value, std::string_view what);
Json writeDate(Date date, DateForm form, std::string_view what);
inline Json writeUuid(const Uuid& id) {
    return id.string();
}

// The one case key of an enumeration object: among the object's keys, exactly one must be one of
// `cases`; other keys are ignored. Returns the index into `cases`. Fails with TypeMismatch and
// "Invalid number of keys found, expected one." otherwise.
std::size_t enumCase(const Json& object, std::span<const std::string_view> cases);

// Parses text as JSON without throwing: absent for anything that is not valid JSON (including
// invalid UTF-8 and numbers out of range), nests deeper than kMaxDepth or holds more than
// `maxValues` values as ValueCounter counts them. Both bounds are checked in one pass over the
// text before anything is built, and that pass stops at the first value beyond the bound.
inline constexpr int kMaxDepth = 512;
std::optional<Json> parse(std::string_view text,
                          std::size_t maxValues = std::numeric_limits<std::size_t>::max());

// Counts the values of a JSON text as its bytes arrive, without building anything: one for the
// top, one for each comma and each opening bracket or brace outside strings. For valid JSON that
// is the number of values (an object's member counted once), and one more for each empty array
// or object. Text that is not JSON still gets a count; parse refuses it anyway.
class ValueCounter {
  public:
    // Counts the next bytes of the text.
    void feed(std::string_view more);
    std::size_t values() const { return m_values; }

  private:
    enum class State { Outside, InString, Escaped };
    State m_state = State::Outside;
    std::size_t m_values = 1;
};

// Whether none of the eight bytes in `word` needs attention inside a JSON string: no quote,
// backslash, control character or byte of 0x80 and above. Lets long plain text be scanned eight
// bytes at a time.
inline bool isPlainStringWord(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;  // bytes below 0x20
    return ((word & kHigh) | control | hasZero(word ^ (kOnes * '"')) |
            hasZero(word ^ (kOnes * '\\'))) == 0;
}

// Runs `body` and converts a CodingError (or any exception from the JSON library) into a Result.
template <class T, class F>
Result<T> catching(F&& body) {
    try {
        return body();
    } catch (const CodingError& e) {
        return Unexpected<Error>{e.error};
    } catch (const nlohmann::json::type_error& e) {
        return fail(ErrorCode::NotEncodable, e.what());  // e.g. a string that is not UTF-8
    } catch (const std::exception& e) {
        return fail(ErrorCode::DataCorrupted, e.what());
    }
}

}  // namespace velmora::json

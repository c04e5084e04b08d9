#include "kit/model/json_support.h"

#include <cmath>
#include <limits>

namespace velmora::json {

void raise(ErrorCode code, std::string message) {
    throw CodingError{Error{code, std::move(message)}};
}

namespace {

std::string quoted(std::string_view what) {
    return "\"" + std::string(what) + "\"";
}

[[noreturn]] void typeMismatch(std::string_view what, std::string_view expected) {
    raise(ErrorCode::TypeMismatch,
          "Expected " + std::string(expected) + " for " + quoted(what) + ".");
}

}  // namespace

const Json& require(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end())
        raise(ErrorCode::KeyNotFound, "No value associated with key " + quoted(key) + ".");
    if (it->is_null())
        raise(ErrorCode::ValueNotFound, "Null found for key " + quoted(key) + ".");
    return *it;
}

const Json* optional(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json& asObject(const Json& value, std::string_view what) {
    if (!value.is_object())
        typeMismatch(what, "an object");
    return value;
}

const Json& asArray(const Json& value, std::string_view what) {
    if (!value.is_array())
        typeMismatch(what, "an array");
    return value;
}

std::string readString(const Json& value, std::string_view what) {
    if (!value.is_string())
        typeMismatch(what, "a string");
    return value.get<std::string>();
}

bool readBool(const Json& value, std::string_view what) {
    if (!value.is_boolean())
        typeMismatch(what, "a boolean");
    return value.get<bool>();
}

std::int64_t readInt64(const Json& value, std::string_view what) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            raise(ErrorCode::InvalidValue,
                  "Number " + std::to_string(u) + " does not fit for " + quoted(what) + ".");
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is the first double beyond the range; everything below it converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
            return static_cast<std::int64_t>(d);
        }
        raise(ErrorCode::InvalidValue,
              "Number " + value.dump() + " is not a 64-bit integer for " + quoted(what) + ".");
    }
    typeMismatch(what, "an integer");
}

double readDouble(const Json& value, std::string_view what) {
    if (!value.is_number())
        typeMismatch(what, "a number");
    return value.get<double>();
}

Uuid readUuid(const Json& value, std::string_view what) {
    const std::string s = readString(value, what);
    auto id = Uuid::parse(s);
    if (!id)
        raise(ErrorCode::InvalidValue, "Attempted to decode UUID from invalid UUID string.");
    return *id;
}

Date readDate(const Json& value, DateForm form, std::string_view what) {
    if (form == DateForm::Milliseconds) {
        // Refused beyond the range the files can hold, so that a date from a peer can always be
        // saved (a clock sending microseconds would otherwise stop every later save).
        const double millis = readDouble(value, what);
        auto date = Date::fromMilliseconds(millis);
        if (!date) {
            raise(ErrorCode::InvalidValue,
                  "Date " + value.dump() + " is out of range for " + quoted(what) + ".");
        }
        return *date;
    }
    const std::string s = readString(value, what);
    auto date = Date::parseIso8601(s);
    if (!date)
        raise(ErrorCode::InvalidValue, "Bad date " + s);
    return *date;
}

Json writeDouble(double value, std::string_view what) {
    if (!std::isfinite(value)) {
        raise(ErrorCode::NotEncodable,
              "Unable to encode " + std::to_string(value) + " for " + quoted(what) + ".");
    }
    return value;
}

Json writeDate(Date date, DateForm form, std::string_view what) {
    if (form == DateForm::Milliseconds)
        return writeDouble(date.seconds * 1000.0, what);
    auto text = date.iso8601();
    if (!text)
        raise(ErrorCode::NotEncodable, "Unable to encode the date for " + quoted(what) + ".");
    return *text;
}

std::size_t enumCase(const Json& object, std::span<const std::string_view> cases) {
    if (!object.is_object())
        raise(ErrorCode::TypeMismatch, "Expected an object for an enumeration.");
    std::size_t found = cases.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (object.contains(cases[i])) {
            found = i;
            ++count;
        }
    }
    if (count != 1)
        raise(ErrorCode::TypeMismatch, "Invalid number of keys found, expected one.");
    return found;
}

std::optional<Json> parse(std::string_view text) {
    // Refuse documents nested deeper than any of ours before building them, so that hostile input
    // cannot exhaust the stack of a recursive consumer. One pass over the bytes, strings skipped.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth)
                return std::nullopt;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    try {
        Json result = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (result.is_discarded())
            return std::nullopt;
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmora::json

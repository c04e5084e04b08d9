#include "kit/model/json_support.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kit/model/big_block.h"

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

namespace {

// A string value of at least this many plain bytes is cut out before the library parses the
// document and put back afterwards: the library reads strings a byte at a time (about 60 MB/s),
// and a picture sent as base64 is one string of 20 MB.
constexpr std::size_t kLongString = 64 * 1024;

// Where a long plain string value's content lies in the text, and which string value (counted in
// document order, keys not counted) it is.
struct LongString {
    std::size_t begin = 0;
    std::size_t size = 0;
    std::size_t ordinal = 0;
};

// Builds the document as the library's own parser does (a repeated key keeps its last value), but
// takes each string over from the reader instead of copying it, and puts the long strings that
// were cut out back in their places.
class DocumentBuilder {
  public:
    DocumentBuilder(Json& root, std::string_view text, const std::vector<LongString>& longStrings)
        : m_root(root), m_text(text), m_long(longStrings) {}

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return put(value); }
    bool string(Json::string_t& value) {
        if (m_nextLong < m_long.size() && m_long[m_nextLong].ordinal == m_strings) {
            const LongString& cut = m_long[m_nextLong++];
            value.clear();
            value.reserve(cut.size);
            preferHugePages(value.data(), value.capacity());
            value.append(m_text.substr(cut.begin, cut.size));
        }
        ++m_strings;
        return put(std::move(value));
    }
    bool binary(Json::binary_t& value) { return put(std::move(value)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& name) {
        m_slot = &(*m_open.back())[std::move(name)];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    // Where the next value goes: the root, the end of the open array, or the key just read.
    Json* place(Json value) {
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& container = *m_open.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    // The open container stays where it is while it is open: nothing is added to its parent.
    bool open(Json empty) {
        m_open.push_back(place(std::move(empty)));
        return true;
    }
    bool close() {
        m_open.pop_back();
        return true;
    }

    Json& m_root;
    std::string_view m_text;
    const std::vector<LongString>& m_long;
    std::size_t m_nextLong = 0;
    std::size_t m_strings = 0;  // string values seen so far
    std::vector<Json*> m_open;
    Json* m_slot = nullptr;
};

}  // namespace

void ValueCounter::feed(std::string_view more) {
    const char* p = more.data();
    const char* const end = p + more.size();
    while (p < end) {
        if (m_state == State::Outside) {
            const char c = *p++;
            if (c == '"')
                m_state = State::InString;
            else if (c == ',' || c == '[' || c == '{')
                ++m_values;
        } else if (m_state == State::Escaped) {
            m_state = State::InString;
            ++p;
        } else {
            // Long plain text (a picture's base64) eight bytes at a time.
            if (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                if (isPlainStringWord(word)) {
                    p += 8;
                    continue;
                }
            }
            const char c = *p++;
            if (c == '"')
                m_state = State::Outside;
            else if (c == '\\')
                m_state = State::Escaped;
        }
    }
}

std::optional<Json> parse(std::string_view text, std::size_t maxValues) {
    // Refuse documents nested deeper than any of ours, or holding more values than the caller
    // allows, before building them: hostile input can then neither exhaust the stack of a
    // recursive consumer nor make a document of millions of values. One pass over the bytes,
    // which also finds the long plain string values; it counts values as ValueCounter does.
    int depth = 0;
    std::size_t values = 1;
    std::vector<LongString> longStrings;
    std::size_t longBytes = 0;  // their contents together
    std::size_t strings = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t begin = i + 1;
            bool plain = true;
            std::size_t j = begin;
            while (j < text.size()) {
                if (text.size() - j >= 8) {
                    std::uint64_t word;
                    std::memcpy(&word, text.data() + j, sizeof word);
                    if (isPlainStringWord(word)) {
                        j += 8;
                        continue;
                    }
                }
                const auto b = static_cast<unsigned char>(text[j]);
                if (b == '"')
                    break;
                if (b == '\\') {
                    plain = false;
                    j += 2;
                    continue;
                }
                if (b < 0x20 || b >= 0x80)
                    plain = false;
                ++j;
            }
            if (j >= text.size())
                break;  // unterminated: the parser reports it
            std::size_t next = j + 1;
            while (next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                          text[next] == '\n' || text[next] == '\r'))
                ++next;
            if (next >= text.size() || text[next] != ':') {
                if (plain && j - begin >= kLongString) {
                    longStrings.push_back({begin, j - begin, strings});
                    longBytes += j - begin;
                }
                ++strings;
            }
            i = j;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxDepth || ++values > maxValues)
                return std::nullopt;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            if (++values > maxValues)
                return std::nullopt;
        }
    }
    if (values > maxValues)
        return std::nullopt;
    // The document without the long strings' contents: each becomes "" until it is put back.
    std::string shortened;
    std::string_view parsed = text;
    if (!longStrings.empty()) {
        shortened.reserve(text.size() - longBytes);
        std::size_t from = 0;
        for (const auto& l : longStrings) {
            shortened.append(text.substr(from, l.begin - from));
            from = l.begin + l.size;
        }
        shortened.append(text.substr(from));
        parsed = shortened;
    }
    try {
        Json result;
        DocumentBuilder builder(result, text, longStrings);
        if (!Json::sax_parse(parsed.begin(), parsed.end(), &builder))
            return std::nullopt;
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmora::json

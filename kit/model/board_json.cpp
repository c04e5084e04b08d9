/*
 * Turns notices, cards and whole boards into JSON and back, and reads the requests that post them.
 * One set of field readers serves both directions of input: each throws BadField at the first
 * value that does not fit. For a request, refusing() turns that into a BoardRefusal with a
 * sentence for the sender; for a record read back, asCoding() raises it as a coding error.
 * Requests may leave most fields out and have their unknown ones listed, while records must hold
 * the fields that write() puts in every time.
 */
#include "kit/model/board_json.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "kit/model/text.h"

namespace velmora {

namespace {

using json::DateForm;
using json::Json;

namespace limits = board_limits;

// Who sent a record is set by the companion; what it reads back from a peer or a file is bounded
// all the same.
constexpr std::size_t kMaxSourceLength = 128;
// A request naming more unknown fields than this has the first ones listed.
constexpr std::size_t kMaxIgnoredListed = 64;

// A field that does not read: the refusal of a request, or the failure of a record read back.
struct BadField {
    ErrorCode code;  // for the records read back: TypeMismatch, KeyNotFound or InvalidValue
    // Empty when the request as a whole is at fault, not one of its fields.
    std::string field;
    std::string sentence;
};

// Does not return, which lets the readers below end in a call to it without a return value.
[[noreturn]] void refuse(ErrorCode code, std::string_view field, std::string sentence) {
    throw BadField{code, std::string(field), std::move(sentence)};
}

std::string namesSentence(std::string_view field) {
    return std::string(field) + " must be 1 to " + std::to_string(limits::kMaxNameLength) +
           " letters, digits, dots, underscores or hyphens.";
}

bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool isValidName(std::string_view name, std::size_t maxLength) {
    // The size is in bytes, which equals characters here because the accepted ones are all ASCII.
    return !name.empty() && name.size() <= maxLength &&
           std::all_of(name.begin(), name.end(), isNameCharacter);
}

// What a line of text on the display must not hold: controls (Cc), line and paragraph
// separators, and the embeddings, overrides and isolates that reorder the text around them.
// Other format characters (joiners, marks) stay. Returns the number of code points, or absent
// for text holding one of those or that is not UTF-8.
std::optional<std::size_t> displayableLength(std::string_view s) {
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto size = static_cast<utf8proc_ssize_t>(s.size());
    std::size_t count = 0;
    // Counts code points, not bytes: "21 °C" is 6 bytes long and counts as 5.
    for (utf8proc_ssize_t at = 0; at < size; ++count) {
        utf8proc_int32_t c;
        const utf8proc_ssize_t n = utf8proc_iterate(data + at, size - at, &c);
        // A negative result means invalid UTF-8. Zero must stop the loop as well, since `at` would
        // no longer move.
        if (n <= 0)
            return std::nullopt;
        const auto category = utf8proc_category(c);
        if (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_ZL ||
            category == UTF8PROC_CATEGORY_ZP || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            return std::nullopt;
        at += n;
    }
    return count;
}

// A whole number within [low, high]: a JSON integer, or a number with no fraction.
std::optional<std::int64_t> wholeNumber(const Json& v, std::int64_t low, std::int64_t high) {
    // Unsigned numbers go first because the library counts them as integers too, and one above the
    // signed 64-bit range would turn negative if read as signed. The test for a negative `high`
    // keeps the cast beside it from making a huge bound.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (high < 0 || u > static_cast<std::uint64_t>(high))
            return std::nullopt;
        const auto i = static_cast<std::int64_t>(u);
        return i >= low ? std::optional<std::int64_t>(i) : std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= low && i <= high ? std::optional<std::int64_t>(i) : std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 8.0 is taken as 8 and 8.5 is not. The range is checked before the conversion, because
        // converting a double that does not fit the integer type is undefined.
        if (std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(low) &&
            d <= static_cast<double>(high))
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

const Json* field(const Json& object, std::string_view key) {
    return json::optional(object, key);
}

const Json& required(const Json& object, std::string_view key) {
    const Json* v = field(object, key);
    // The sentence names the key, as in "text is required.", so it can go to a sender as it is.
    if (!v)
        refuse(ErrorCode::KeyNotFound, key, std::string(key) + " is required.");
    return *v;
}

std::string readName(const Json& v, std::string_view key) {
    // The type is checked first because get_ref throws on anything but a string. A wrong type and
    // a bad name share one sentence and differ in the code, which matters to records alone.
    if (!v.is_string() || !isValidName(v.get_ref<const std::string&>(), limits::kMaxNameLength))
        refuse(v.is_string() ? ErrorCode::InvalidValue : ErrorCode::TypeMismatch, key,
               namesSentence(key));
    return v.get<std::string>();
}

std::string readIcon(const Json& v) {
    if (!v.is_string() || !isValidName(v.get_ref<const std::string&>(), limits::kMaxIconNameLength))
        refuse(v.is_string() ? ErrorCode::InvalidValue : ErrorCode::TypeMismatch, "icon",
               namesSentence("icon"));
    return v.get<std::string>();
}

std::string readText(const Json& v) {
    if (!v.is_string())
        refuse(ErrorCode::TypeMismatch, "text", "text must be a string.");
    // Trimmed before it is measured and checked, so what the trimming removes neither counts
    // toward the limit nor causes a refusal.
    std::string text = text::trimmed(v.get_ref<const std::string&>());
    const auto length = displayableLength(text);
    if (!length) {
        refuse(ErrorCode::InvalidValue, "text",
               "text must not hold control characters or direction overrides.");
    }
    // Text that is empty after trimming has length 0 and is refused here. The upper limit counts
    // code points, so 500 two-byte letters pass although they take 1000 bytes.
    if (*length < 1 || *length > limits::kMaxTextLength) {
        refuse(ErrorCode::InvalidValue, "text",
               "text must be 1 to " + std::to_string(limits::kMaxTextLength) + " characters.");
    }
    return text;
}

std::string readColor(const Json& v) {
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (v.is_string()) {
        std::string color = v.get<std::string>();
        // A hash and six digits: short forms and forms with an alpha part are refused.
        if (color.size() == 7 && color[0] == '#' &&
            std::all_of(color.begin() + 1, color.end(), isHex)) {
            // One spelling per colour, so that equal colours compare equal as strings: "#ff80a0"
            // becomes "#FF80A0". The hash passes through unchanged.
            std::transform(color.begin(), color.end(), color.begin(), [](char c) {
                return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
            });
            return color;
        }
    }
    refuse(v.is_string() ? ErrorCode::InvalidValue : ErrorCode::TypeMismatch, "color",
           "color must be written #RRGGBB, with six hexadecimal digits.");
}

NoticePriority readPriority(const Json& v) {
    if (v.is_string()) {
        // The match is exact, so "High" is refused.
        if (auto p = noticePriorityFromRaw(v.get_ref<const std::string&>()))
            return *p;
    }
    refuse(v.is_string() ? ErrorCode::InvalidValue : ErrorCode::TypeMismatch, "priority",
           "priority must be one of low, normal, high, urgent.");
}

std::int64_t readWhole(const Json& v, std::string_view key, std::int64_t low, std::int64_t high,
                       std::string sentence) {
    if (auto n = wholeNumber(v, low, high))
        return *n;
    // 8.5 or 9999 is a number with a bad value, while "8" in quotes is a wrong type.
    refuse(v.is_number() ? ErrorCode::InvalidValue : ErrorCode::TypeMismatch, key,
           std::move(sentence));
}

int readNoticeSeconds(const Json& v) {
    // The limits are small enough for the result to fit an int. The sentence is built from the
    // same constants, so text and check change together.
    return static_cast<int>(readWhole(
        v, "seconds", limits::kMinNoticeSeconds, limits::kMaxNoticeSeconds,
        "seconds must be a whole number from " + std::to_string(limits::kMinNoticeSeconds) +
            " to " + std::to_string(limits::kMaxNoticeSeconds) + "."));
}

int readCardSeconds(const Json& v) {
    return static_cast<int>(
        readWhole(v, "seconds", limits::kMinCardSeconds, limits::kMaxCardSeconds,
                  "seconds must be a whole number from " + std::to_string(limits::kMinCardSeconds) +
                      " to " + std::to_string(limits::kMaxCardSeconds) + "."));
}

std::int64_t readLifetime(const Json& v) {
    // Stays 64 bits wide to match Card::lifetime; the upper limit is 2592000 seconds.
    return readWhole(v, "lifetime", limits::kMinCardLifetime, limits::kMaxCardLifetime,
                     "lifetime must be a whole number of seconds from " +
                         std::to_string(limits::kMinCardLifetime) + " to " +
                         std::to_string(limits::kMaxCardLifetime) + " (30 days).");
}

bool readHold(const Json& v) {
    // Strict: 1, 0 and "true" are refused, not converted.
    if (!v.is_boolean())
        refuse(ErrorCode::TypeMismatch, "hold", "hold must be true or false.");
    return v.get<bool>();
}

int readProgress(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        // The range is checked before rounding, so 100.4 is refused although it would round to
        // 100. Within it halves round up: 49.5 becomes 50.
        if (std::isfinite(d) && d >= 0 && d <= 100)
            return static_cast<int>(std::lround(d));
    }
    refuse(v.is_number() ? ErrorCode::InvalidValue : ErrorCode::TypeMismatch, "progress",
           "progress must be a number from 0 to 100.");
}

std::vector<double> readChart(const Json& v) {
    const std::string sentence =
        "chart must be a list of at most " + std::to_string(limits::kMaxChartValues) + " numbers.";
    if (!v.is_array())
        refuse(ErrorCode::TypeMismatch, "chart", sentence);
    // Checked before the reserve and the loop, so an overlong list costs no allocation. An empty
    // list is allowed and means no chart.
    if (v.size() > limits::kMaxChartValues)
        refuse(ErrorCode::InvalidValue, "chart", sentence);
    std::vector<double> chart;
    chart.reserve(v.size());
    for (const Json& n : v) {
        // One bad element refuses the whole chart; none is skipped.
        if (!n.is_number())
            refuse(ErrorCode::TypeMismatch, "chart", sentence);
        const double d = n.get<double>();
        if (!std::isfinite(d))
            refuse(ErrorCode::InvalidValue, "chart", sentence);
        chart.push_back(d);
    }
    return chart;
}

std::string readSource(const Json& v) {
    const std::string sentence =
        "source must be at most " + std::to_string(kMaxSourceLength) + " characters of text.";
    if (!v.is_string())
        refuse(ErrorCode::TypeMismatch, "source", sentence);
    const std::string& s = v.get_ref<const std::string&>();
    // A code point takes at most 4 bytes in UTF-8, so anything over 512 bytes cannot fit in 128
    // characters and is refused without being scanned.
    const auto length = s.size() <= kMaxSourceLength * 4 ? displayableLength(s) : std::nullopt;
    // Unlike a notice's text, the source may be empty and is not trimmed.
    if (!length || *length > kMaxSourceLength)
        refuse(ErrorCode::InvalidValue, "source", sentence);
    return s;
}

std::vector<std::string> unknownKeys(const Json& object, std::span<const std::string_view> known) {
    std::vector<std::string> ignored;
    for (const auto& item : object.items()) {
        if (std::find(known.begin(), known.end(), item.key()) != known.end())
            continue;
        // Keys past the bound are passed over silently. An unknown key is reported to the sender
        // but does not refuse the request.
        if (ignored.size() < kMaxIgnoredListed)
            ignored.push_back(item.key());
    }
    return ignored;
}

const Json& requestObject(const Json& body) {
    if (!body.is_object())
        refuse(ErrorCode::TypeMismatch, "", "The request must be a JSON object.");
    return body;
}

// Runs a request reader and hands back either its value or the refusal. Just BadField is caught
// here, and its code is dropped, because a refusal tells the sender the sentence and the field.
template <class T>
Result<T, BoardRefusal> refusing(const auto& body) {
    try {
        return body();
    } catch (const BadField& bad) {
        return unexpected(BoardRefusal{BoardRefusal::Kind::BadField, bad.sentence, bad.field});
    }
}

// The fields a notice and a card share, read from a request or a record alike.
template <class Record>
void readShared(const Json& o, Record& r) {
    // The one field here that must be present. The others keep the record's defaults when they are
    // left out, so callers pass in a freshly made record.
    r.text = readText(required(o, "text"));
    if (const Json* v = field(o, "icon"))
        r.icon = readIcon(*v);
    if (const Json* v = field(o, "color"))
        r.color = readColor(*v);
    if (const Json* v = field(o, "progress"))
        r.progress = readProgress(*v);
}

void readNoticeFields(const Json& o, Notice& n) {
    readShared(o, n);
    if (const Json* v = field(o, "priority"))
        n.priority = readPriority(*v);
    if (const Json* v = field(o, "seconds"))
        n.seconds = readNoticeSeconds(*v);
    if (const Json* v = field(o, "hold"))
        n.hold = readHold(*v);
}

// A lifetime that is left out stays absent, which means the card is kept until it is removed.
void readCardFields(const Json& o, Card& c) {
    readShared(o, c);
    if (const Json* v = field(o, "chart"))
        c.chart = readChart(*v);
    if (const Json* v = field(o, "seconds"))
        c.seconds = readCardSeconds(*v);
    if (const Json* v = field(o, "lifetime"))
        c.lifetime = readLifetime(*v);
}

// Records read back (the wire, board.json): every field checked as a request's is, the required
// ones present. Throws CodingError.
template <class F>
auto asCoding(F&& body) {
    // Translates BadField alone. Errors from json::require and json::readDate are not BadField and
    // pass through as they are.
    try {
        return body();
    } catch (const BadField& bad) {
        json::raise(bad.code, bad.sentence);
    }
}

Notice readNoticeRecord(const Json& value, DateForm form) {
    const Json& o = json::asObject(value, "notice");
    return asCoding([&] {
        Notice n;
        n.name = readName(required(o, "name"), "name");
        readNoticeFields(o, n);
        // Read a second time to demand presence: readNoticeFields() accepts a record without these
        // three and would leave the defaults in place, hiding a damaged record.
        n.priority = readPriority(required(o, "priority"));
        n.seconds = readNoticeSeconds(required(o, "seconds"));
        n.hold = readHold(required(o, "hold"));
        n.source = readSource(required(o, "source"));
        n.postedAt = json::readDate(json::require(o, "postedAt"), form, "postedAt");
        // Present just on the notice that was up. Whether a second record has it is not checked
        // here; Board::fromRecords() sees to that.
        if (const Json* v = field(o, "shownAt"))
            n.shownAt = json::readDate(*v, form, "shownAt");
        return n;
    });
}

Card readCardRecord(const Json& value, DateForm form) {
    const Json& o = json::asObject(value, "card");
    return asCoding([&] {
        Card c;
        c.name = readName(required(o, "name"), "name");
        readCardFields(o, c);
        // Required for the same reason as in a notice record. The lifetime stays optional, since
        // write() leaves it out for a card without an end.
        c.seconds = readCardSeconds(required(o, "seconds"));
        c.source = readSource(required(o, "source"));
        c.updatedAt = json::readDate(json::require(o, "updatedAt"), form, "updatedAt");
        return c;
    });
}

// Must list "name" and each key that readNoticeFields() takes: one missing here would be applied
// and still reported as ignored. Keys such as "source" and "postedAt" are left out on purpose of
// the list, so a sender who gives them sees them ignored.
constexpr std::array<std::string_view, 8> kNoticeRequestFields{
    "name", "text", "icon", "color", "priority", "seconds", "hold", "progress"};
// The same rule for cards, with readCardFields().
constexpr std::array<std::string_view, 8> kCardRequestFields{
    "name", "text", "icon", "color", "progress", "chart", "seconds", "lifetime"};

}  // namespace

namespace json {

Json write(const Notice& notice, DateForm form) {
    // These seven keys are the ones readNoticeRecord() requires, so the two must change together.
    Json out = Json::object({{"name", notice.name},
                             {"text", notice.text},
                             {"priority", rawValue(notice.priority)},
                             {"seconds", notice.seconds},
                             {"hold", notice.hold},
                             {"source", notice.source},
                             {"postedAt", writeDate(notice.postedAt, form, "postedAt")}});
    // Unset fields are left out instead of written empty: the reader would refuse an empty icon
    // name.
    if (!notice.icon.empty())
        out["icon"] = notice.icon;
    if (notice.color)
        out["color"] = *notice.color;
    // Tests whether a value is there, not what it is, so a progress of 0 is written.
    if (notice.progress)
        out["progress"] = *notice.progress;
    if (notice.shownAt)
        out["shownAt"] = writeDate(*notice.shownAt, form, "shownAt");
    return out;
}

Json write(const Card& card, DateForm form) {
    // The keys readCardRecord() requires; the rest follow only when they are set.
    Json out = Json::object({{"name", card.name},
                             {"text", card.text},
                             {"seconds", card.seconds},
                             {"source", card.source},
                             {"updatedAt", writeDate(card.updatedAt, form, "updatedAt")}});
    if (!card.icon.empty())
        out["icon"] = card.icon;
    if (card.color)
        out["color"] = *card.color;
    if (card.progress)
        out["progress"] = *card.progress;
    // Left out when empty; a card read without it has an empty chart again, so nothing is lost.
    if (!card.chart.empty()) {
        Json chart = Json::array();
        for (const double v : card.chart)
            chart.push_back(writeDouble(v, "chart"));
        out["chart"] = std::move(chart);
    }
    if (card.lifetime)
        out["lifetime"] = *card.lifetime;
    return out;
}

Json write(const Board& board, DateForm form, bool withNextNumber) {
    Json notices = Json::array();
    // Written in queue order, which then becomes the arrival order of the board that reads it. The
    // order on the screen survives, while the arrival order between different priorities does not.
    for (const Notice& n : board.notices())
        notices.push_back(write(n, form));
    Json cards = Json::array();
    for (const Card& c : board.cards())
        cards.push_back(write(c, form));
    Json out = Json::object({{"notices", std::move(notices)}, {"cards", std::move(cards)}});
    // Without the counter the reader starts again at 1, so a board written that way may compare
    // unequal to its source.
    if (withNextNumber)
        out["nextNumber"] = board.nextNumber();
    return out;
}

}  // namespace json

Result<Board> decodeBoard(const json::Json& value, json::DateForm form) {
    return json::catching<Board>([&] {
        const Json& o = json::asObject(value, "board");
        const Json& noticeList = json::asArray(json::require(o, "notices"), "notices");
        const Json& cardList = json::asArray(json::require(o, "cards"), "cards");
        std::vector<Notice> notices;
        // The bound keeps a very long list from reserving room for records that fromRecords()
        // would drop anyway.
        notices.reserve(std::min(noticeList.size(), Board::kMaxNotices));
        // Every record is read, even beyond the bound, and one that does not read fails the whole
        // board.
        for (const Json& n : noticeList)
            notices.push_back(readNoticeRecord(n, form));
        std::vector<Card> cards;
        cards.reserve(std::min(cardList.size(), Board::kMaxCards));
        for (const Json& c : cardList)
            cards.push_back(readCardRecord(c, form));
        // Drops duplicates, a second notice that is up, and what exceeds the bounds. These do not
        // make the read fail.
        Board board = Board::fromRecords(std::move(notices), std::move(cards));
        if (const Json* next = json::optional(o, "nextNumber")) {
            // True for signed and unsigned integers alike, but not for 7.0, which is a
            // floating-point number.
            if (!next->is_number_integer())
                json::raise(ErrorCode::TypeMismatch, "Expected an integer for \"nextNumber\".");
            // A negative number has to be caught before it is read as unsigned, where -1 would
            // turn into the largest value.
            if (!next->is_number_unsigned() && next->get<std::int64_t>() < 0)
                json::raise(ErrorCode::InvalidValue, "\"nextNumber\" must not be negative.");
            board.setNextNumber(next->get<std::uint64_t>());
        }
        return board;
    });
}

Result<NoticeRequest, BoardRefusal> readNoticeRequest(const json::Json& body) {
    return refusing<NoticeRequest>([&] {
        const Json& o = requestObject(body);
        NoticeRequest request;
        // A notice may come without a name; request.name then stays as it was made, and the caller
        // has to supply one before posting.
        if (const Json* v = field(o, "name"))
            request.name = readName(*v, "name");
        readNoticeFields(o, request.notice);
        // Reached only when each known field was read, so a refused request carries no list of
        // ignored keys.
        request.ignored = unknownKeys(o, kNoticeRequestFields);
        return request;
    });
}

Result<CardRequest, BoardRefusal> readCardRequest(const json::Json& body,
                                                  const std::optional<std::string>& name) {
    return refusing<CardRequest>([&] {
        const Json& o = requestObject(body);
        CardRequest request;
        if (name) {
            // Wrapped as JSON so that a name given by the caller meets the same rule, and the same
            // refusal, as one in the body.
            request.card.name = readName(Json(*name), "name");
            // The body may repeat the name but not contradict it. With "inbox" given, a body
            // naming "mail" or holding a number there is refused.
            if (const Json* v = field(o, "name");
                v && (!v->is_string() || v->get_ref<const std::string&>() != *name)) {
                refuse(ErrorCode::InvalidValue, "name",
                       "name in the body must be the card's name, \"" + *name + "\", or left out.");
            }
        } else {
            // With no name from the caller, the body must have one: cards, unlike notices, cannot
            // be posted without.
            request.card.name = readName(required(o, "name"), "name");
        }
        readCardFields(o, request.card);
        request.ignored = unknownKeys(o, kCardRequestFields);
        return request;
    });
}

// Applies the name rule outside a JSON body. The caller says which field to blame, and that name
// appears in the sentence as well.
std::optional<BoardRefusal> checkRecordName(std::string_view name, std::string_view field) {
    if (isValidName(name, board_limits::kMaxNameLength))
        return std::nullopt;
    return BoardRefusal{BoardRefusal::Kind::BadField, namesSentence(field), std::string(field)};
}

std::optional<BoardRefusal> checkIconName(std::string_view name, std::string_view field) {
    // The same characters as a record's name, with a limit of its own. An empty name is refused
    // too, so "no icon" must be handled before this call.
    if (isValidName(name, board_limits::kMaxIconNameLength))
        return std::nullopt;
    return BoardRefusal{BoardRefusal::Kind::BadField, namesSentence(field), std::string(field)};
}

}  // namespace velmora

// The wire form of a message, one compact JSON document:
//
//   {"v": 1, "msg": {"<case>": {payload}}}
//
// Cases and payloads: hello {"deviceID", "name", "revision"}, snapshot {"_0": DeckState},
// ops {"_0": [TaskOp]}, message {"text", "seconds"}, voice {"id", "transcript"},
// voiceStatus {"id", "status": {"thinking": {}} | {"reply": {"_0"}} | {"error": {"_0"}}},
// wallpaper {"_0": WallpaperImage} or {} for none, board {"notices", "cards"} (board_json.h's
// form), dismiss {"name"}, icon {"name", ["image": {"frames"}]} (icon_image.h's form; none: the
// icon was removed). Dates are milliseconds since 1970 as JSON numbers. Among the keys of "msg"
// exactly one must be a case name; others are ignored. A reader drops an envelope whose "v" is
// greater than the version it speaks, and one whose "msg" holds no case it knows: a display older
// than a case ignores it.
#include "kit/wire/wire_coding.h"

#include <array>

#include "kit/model/board_json.h"
#include "kit/model/deck_json.h"
#include "kit/model/icon_image.h"

namespace velmora {

namespace {

using json::DateForm;
using json::Json;

// Both directions pass this one value whenever they write or read a DeckState or TaskOp. The date
// unit has to match on both sides, so change it here and not at a single call.
constexpr DateForm kForm = DateForm::Milliseconds;

constexpr std::array<std::string_view, 10> kMessageCases{
    "hello",       "snapshot",  "ops",   "message", "voice",
    "voiceStatus", "wallpaper", "board", "dismiss", "icon"};

// Unwraps a kit coder's result inside the throwing coders.
template <class T>
T unwrap(Result<T> result) {
    if (!result)
        throw json::CodingError{result.error()};
    return std::move(*result);
}
constexpr std::array<std::string_view, 3> kStatusCases{"thinking", "reply", "error"};

// The text goes out only for a reply or an error; for Thinking it is dropped. A reply with the
// text "ok" becomes {"reply":{"_0":"ok"}}.
Json writeStatus(const VoiceStatus& status) {
    switch (status.kind) {
        case VoiceStatus::Kind::Thinking:
            return Json::object({{"thinking", Json::object()}});
        case VoiceStatus::Kind::Reply:
            return Json::object({{"reply", Json::object({{"_0", status.text}})}});
        case VoiceStatus::Kind::Error:
            break;
    }
    return Json::object({{"error", Json::object({{"_0", status.text}})}});
}

VoiceStatus readStatus(const Json& value) {
    const std::size_t which = json::enumCase(value, kStatusCases);
    // The payload must be an object even for "thinking", whose members are then ignored.
    const Json& p = json::asObject(value.at(kStatusCases[which]), kStatusCases[which]);
    switch (which) {
        case 0:
            return VoiceStatus::thinking();
        case 1:
            return VoiceStatus::reply(json::readString(json::require(p, "_0"), "_0"));
        default:
            return VoiceStatus::error(json::readString(json::require(p, "_0"), "_0"));
    }
}

Json writeMessage(const WireMessage& message) {
    struct Visitor {
        Json wrap(std::string_view name, Json payload) const {
            return Json::object({{name, std::move(payload)}});
        }

        Json operator()(const WireMessage::Hello& m) const {
            return wrap("hello",
                        {{"deviceID", m.deviceID}, {"name", m.name}, {"revision", m.revision}});
        }
        Json operator()(const WireMessage::Snapshot& m) const {
            return wrap("snapshot", Json::object({{"_0", json::write(m.state, kForm)}}));
        }
        Json operator()(const WireMessage::Ops& m) const {
            Json ops = Json::array();
            for (const auto& op : m.ops)
                ops.push_back(json::write(op, kForm));
            return wrap("ops", Json::object({{"_0", std::move(ops)}}));
        }
        Json operator()(const WireMessage::Message& m) const {
            return wrap("message",
                        {{"text", m.text}, {"seconds", json::writeDouble(m.seconds, "seconds")}});
        }
        Json operator()(const WireMessage::Voice& m) const {
            return wrap("voice", {{"id", json::writeUuid(m.id)}, {"transcript", m.transcript}});
        }
        Json operator()(const WireMessage::VoiceStatusUpdate& m) const {
            return wrap("voiceStatus",
                        {{"id", json::writeUuid(m.id)}, {"status", writeStatus(m.status)}});
        }
        Json operator()(const WireMessage::Wallpaper& m) const {
            Json payload = Json::object();
            if (m.image)
                payload["_0"] = m.image->toJson();
            return wrap("wallpaper", std::move(payload));
        }
        Json operator()(const WireMessage::BoardUpdate& m) const {
            return wrap("board", json::write(m.board, kForm));
        }
        Json operator()(const WireMessage::Dismiss& m) const {
            return wrap("dismiss", {{"name", m.name}});
        }
        Json operator()(const WireMessage::Icon& m) const {
            Json payload = Json::object({{"name", m.name}});
            if (m.image)
                payload["image"] = unwrap(encodeIconImage(*m.image));
            return wrap("icon", std::move(payload));
        }
    };
    return std::visit(Visitor{}, message.payload);
}

WireMessage readMessage(const Json& value) {
    const std::size_t which = json::enumCase(value, kMessageCases);
    const Json& p = json::asObject(value.at(kMessageCases[which]), kMessageCases[which]);
    using json::readString;
    using json::require;
    switch (which) {
        case 0:
            return {WireMessage::Hello{readString(require(p, "deviceID"), "deviceID"),
                                       readString(require(p, "name"), "name"),
                                       json::readInt64(require(p, "revision"), "revision")}};
        case 1:
            return {WireMessage::Snapshot{json::readDeckState(require(p, "_0"), kForm)}};
        case 2: {
            const Json& list = json::asArray(require(p, "_0"), "_0");
            std::vector<TaskOp> ops;
            ops.reserve(list.size());
            for (const auto& op : list)
                ops.push_back(json::readTaskOp(op, kForm));
            return {WireMessage::Ops{std::move(ops)}};
        }
        case 3:
            return {WireMessage::Message{readString(require(p, "text"), "text"),
                                         json::readDouble(require(p, "seconds"), "seconds")}};
        case 4:
            return {WireMessage::Voice{json::readUuid(require(p, "id"), "id"),
                                       readString(require(p, "transcript"), "transcript")}};
        case 5:
            return {WireMessage::VoiceStatusUpdate{json::readUuid(require(p, "id"), "id"),
                                                   readStatus(require(p, "status"))}};
        case 6: {
            WireMessage::Wallpaper w;
            if (const Json* image = json::optional(p, "_0")) {
                auto decoded = WallpaperImage::fromJson(*image);
                if (!decoded)
                    throw json::CodingError{decoded.error()};
                w.image = std::move(*decoded);
            }
            return {std::move(w)};
        }
        case 7:
            // decodeBoard keeps the board within its bounds.
            return {WireMessage::BoardUpdate{unwrap(decodeBoard(p, kForm))}};
        case 8: {
            std::string name = readString(require(p, "name"), "name");
            if (auto refusal = checkRecordName(name))
                json::raise(ErrorCode::InvalidValue, refusal->error);
            return {WireMessage::Dismiss{std::move(name)}};
        }
        default: {
            WireMessage::Icon icon{readString(require(p, "name"), "name"), std::nullopt};
            if (auto refusal = checkIconName(icon.name, "name"))
                json::raise(ErrorCode::InvalidValue, refusal->error);
            if (const Json* image = json::optional(p, "image"))
                icon.image = unwrap(decodeIconImage(*image));
            return {std::move(icon)};
        }
    }
}

// Reads the first tokens of an envelope for wholeValueCase(): a cursor over its first bytes
// that gives up on anything but the plain spellings.
class EnvelopeHead {
  public:
    // More than the head of any envelope written plainly, however much space it has.
    static constexpr std::size_t kLookAhead = 256;

    explicit EnvelopeHead(std::string_view bytes) : m_bytes(bytes.substr(0, kLookAhead)) {}

    bool punctuation(char c) {
        skipSpace();
        if (m_at >= m_bytes.size() || m_bytes[m_at] != c)
            return false;
        ++m_at;
        return true;
    }
    // A key without escapes; nullopt for anything else.
    std::optional<std::string_view> key() {
        if (!punctuation('"'))
            return std::nullopt;
        const std::size_t end = m_bytes.find_first_of("\\\"", m_at);
        if (end == std::string_view::npos || m_bytes[end] != '"')
            return std::nullopt;
        const std::string_view text = m_bytes.substr(m_at, end - m_at);
        m_at = end + 1;
        return text;
    }
    // A number token (what it means is decode()'s business).
    bool number() {
        skipSpace();
        const std::size_t start = m_at;
        while (m_at < m_bytes.size() &&
               std::string_view("0123456789+-.eE").find(m_bytes[m_at]) != std::string_view::npos)
            ++m_at;
        return m_at > start;
    }

  private:
    void skipSpace() {
        while (m_at < m_bytes.size() &&
               std::string_view(" \t\n\r").find(m_bytes[m_at]) != std::string_view::npos)
            ++m_at;
    }

    std::string_view m_bytes;
    std::size_t m_at = 0;
};

}  // namespace

Result<std::string> WireCoding::encode(const WireMessage& message) {
    // A snapshot carries the whole state, sent after every change: its text is written directly.
    // The envelope's keys sort as "msg" < "v".
    if (const auto* snapshot = message.as<WireMessage::Snapshot>()) {
        // The prefix opens three objects; the suffix closes two, adds "v" and closes the last.
        // With version 1 the text is {"msg":{"snapshot":{"_0":STATE}},"v":1}, the same shape as
        // the general path below gives, so a change to the envelope has to be made in both.
        return encodeDeckStateText(
            snapshot->state, kForm, {}, R"({"msg":{"snapshot":{"_0":)",
            "}},\"v\":" + std::to_string(WireEnvelope::kCurrentVersion) + "}");
    }
    return json::catching<std::string>([&] {
        const WireEnvelope envelope(message);
        Json doc = Json::object({{"v", envelope.v}, {"msg", writeMessage(envelope.msg)}});
        return doc.dump();
    });
}

// Text that does not parse, a message that cannot be read and a version that is too new all give
// the same empty result; the reason is not passed on.
std::optional<WireMessage> WireCoding::decode(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc)
        return std::nullopt;
    auto read = json::catching<WireEnvelope>([&] {
        const Json& o = json::asObject(*doc, "envelope");
        const std::int64_t v = json::readInt64(json::require(o, "v"), "v");
        WireEnvelope envelope(readMessage(json::require(o, "msg")));
        // The envelope is built from the message alone, so the received version is stored
        // afterwards for the check below.
        envelope.v = v;
        return envelope;
    });
    // The version is looked at only once the read has succeeded. Only greater versions are
    // dropped: if the current one is 1, then 2 is refused while 1 and 0 pass.
    if (!read || read->v > WireEnvelope::kCurrentVersion)
        return std::nullopt;
    return std::move(read->msg);
}

std::optional<WireCoding::WholeValue> WireCoding::wholeValueCase(std::string_view bytes) {
    EnvelopeHead head(bytes);
    if (!head.punctuation('{'))
        return std::nullopt;
    // "v" may come first (a number, then a comma); then "msg" and its first key.
    std::optional<std::string_view> key = head.key();
    if (key == "v") {
        if (!head.punctuation(':') || !head.number() || !head.punctuation(','))
            return std::nullopt;
        key = head.key();
    }
    if (key != "msg" || !head.punctuation(':') || !head.punctuation('{'))
        return std::nullopt;
    const std::optional<std::string_view> which = head.key();
    if (!which || !head.punctuation(':'))
        return std::nullopt;
    if (*which == "snapshot")
        return WholeValue::Snapshot;
    if (*which == "wallpaper")
        return WholeValue::Wallpaper;
    return std::nullopt;
}

std::vector<WireMessage> WireCoding::decodeNewest(std::span<const std::string_view> envelopes) {
    const std::size_t n = envelopes.size();
    std::vector<std::optional<WholeValue>> cases(n);
    for (std::size_t i = 0; i < n; ++i)
        cases[i] = wholeValueCase(envelopes[i]);
    std::vector<std::optional<WireMessage>> messages(n);
    std::vector<bool> read(n, false);
    for (const WholeValue whole : {WholeValue::Snapshot, WholeValue::Wallpaper}) {
        bool replaced = false;  // a newer one of this case decoded
        for (std::size_t i = n; i-- > 0;) {
            if (cases[i] != whole)
                continue;
            read[i] = true;
            if (replaced)
                continue;
            messages[i] = decode(envelopes[i]);
            replaced = messages[i] && (whole == WholeValue::Snapshot
                                           ? messages[i]->as<WireMessage::Snapshot>() != nullptr
                                           : messages[i]->as<WireMessage::Wallpaper>() != nullptr);
        }
    }
    std::vector<WireMessage> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (!read[i])
            messages[i] = decode(envelopes[i]);
        if (messages[i])
            out.push_back(std::move(*messages[i]));
    }
    return out;
}

}  // namespace velmora

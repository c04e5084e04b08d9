#pragma once
// The JSON forms of notices, cards and the board, and the readers of what senders ask for.
//
// One form wherever the board is read (the HTTP API, `velmora board --json`, list_board's
// structured content, the wire message `board`, board.json):
//   {"notices": [Notice…], "cards": [Card…]}   notices in queue order, cards in rotation order
//   Notice {"name", "text", "priority", "seconds", "hold", "source", "postedAt",
//           ["icon"], ["color"], ["progress"], ["shownAt"]}
//   Card   {"name", "text", "seconds", "source", "updatedAt",
//           ["icon"], ["color"], ["progress"], ["chart"], ["lifetime"]}
// Absent optionals (and an empty icon or chart) are left out. Dates as the form says: the wire
// in milliseconds, files and the HTTP API as ISO 8601. board.json adds "nextNumber".
//
// Requests (an HTTP body, MCP arguments, what the command line sends, an MQTT payload) are read
// by readNoticeRequest and readCardRequest: every field checked, unknown fields ignored and
// listed, the first bad field refusing the whole request with a sentence that names it.
// Thread: any; pure functions.

#include <optional>
#include <string>
#include <vector>

#include "kit/model/board.h"
#include "kit/model/json_support.h"
#include "kit/model/result.h"

namespace velmora::json {

Json write(const Notice& notice, DateForm form);
Json write(const Card& card, DateForm form);
// {"notices", "cards"}; withNextNumber adds board.json's counter.
Json write(const Board& board, DateForm form, bool withNextNumber = false);

}  // namespace velmora::json

namespace velmora {

// Reads the board's form back (the wire, board.json). Unknown keys are ignored; a record that
// does not read fails the whole board (DataCorrupted / TypeMismatch / InvalidValue, as the deck's
// readers do).
Result<Board> decodeBoard(const json::Json& value, json::DateForm form);

// A notice as a sender asks for it: every field but source and postedAt, which the receiver
// sets. name is absent when the sender left it to the companion.
struct NoticeRequest {
    std::optional<std::string> name;
    Notice notice;  // name, source and postedAt not yet set
    // Unknown fields (and the ones the receiver sets), in the order of their names (a JSON object's
    // keys are kept sorted), at most 64.
    std::vector<std::string> ignored;
    bool operator==(const NoticeRequest&) const = default;
};

struct CardRequest {
    Card card;                         // source and updatedAt not yet set
    std::vector<std::string> ignored;  // as NoticeRequest's
    bool operator==(const CardRequest&) const = default;
};

// `body` must be a JSON object with at least "text". Refusals are BadField with the field.
Result<NoticeRequest, BoardRefusal> readNoticeRequest(const json::Json& body);
// The card's name comes from `name` (a URL path, a topic, an argument) unless null, then from
// the body's "name"; a body name that differs from the given one is refused.
Result<CardRequest, BoardRefusal> readCardRequest(const json::Json& body,
                                                  const std::optional<std::string>& name);

// The checks the readers use, for the ways in that take a bare name (dismiss, remove, a path):
// absent when valid, else the refusal naming `field`.
std::optional<BoardRefusal> checkRecordName(std::string_view name, std::string_view field = "name");
std::optional<BoardRefusal> checkIconName(std::string_view name, std::string_view field = "icon");

}  // namespace velmora

// libFuzzer target: the board as board.json and the wire hold it (decodeBoard in both date
// forms) and the requests every way in reads (readNoticeRequest, readCardRequest). A board that
// decodes must encode, and its encoding must decode to an equal board. A request that is
// accepted must make a record that the board's reader takes back unchanged: the readers and the
// decoder agree on every field's bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/model/board_json.h"

namespace {

using velmora::json::DateForm;
using velmora::json::Json;

void roundTrip(const Json& doc, DateForm form) {
    const auto board = velmora::decodeBoard(doc, form);
    if (!board)
        return;
    if (board->notices().size() > velmora::Board::kMaxNotices ||
        board->cards().size() > velmora::Board::kMaxCards)
        __builtin_trap();
    const Json written = velmora::json::write(*board, form, true);
    const auto again = velmora::decodeBoard(written, form);
    if (!again || !(*again == *board))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto doc = velmora::json::parse(bytes);
    if (!doc)
        return 0;
    roundTrip(*doc, DateForm::Iso8601);
    roundTrip(*doc, DateForm::Milliseconds);

    if (auto request = velmora::readNoticeRequest(*doc)) {
        velmora::Notice notice = request->notice;
        notice.name = request->name.value_or("notice-1");
        notice.source = "http";
        velmora::Board board;
        if (!board.post(notice))
            __builtin_trap();
        const Json written = velmora::json::write(board, DateForm::Iso8601);
        const auto read = velmora::decodeBoard(written, DateForm::Iso8601);
        if (!read || read->notices().size() != 1 || !(read->notices()[0] == notice))
            __builtin_trap();
    }
    if (auto request = velmora::readCardRequest(*doc, std::nullopt)) {
        velmora::Card card = request->card;
        card.source = "mqtt";
        velmora::Board board;
        if (!board.setCard(card))
            __builtin_trap();
        const auto read = velmora::decodeBoard(velmora::json::write(board, DateForm::Milliseconds),
                                               DateForm::Milliseconds);
        if (!read || read->cards().size() != 1 || !(read->cards()[0] == card))
            __builtin_trap();
    }
    return 0;
}

/*
 * Carries a matched request to the keeper and turns the outcome into a status and a JSON body.
 * What the client sent, body or path name, is checked first, and a refusal there returns before
 * the keeper is called. Keeper results then go through answered, which hands failures on to
 * refused, so both sources of refusal get the same form.
 */
#include "companion/mcp/board_api.h"

#include "companion/core/board_answers.h"
#include "companion/core/board_keeper.h"
#include "companion/mcp/mcp_protocol.h"

namespace velmora {
namespace {

constexpr char kHttpSource[] = "http";

// There is no default case: a new refusal kind needs its own case, or the status line stays empty.
APIReply refused(const BoardRefusal& refusal) {
    std::string status;
    switch (refusal.kind) {
        case BoardRefusal::Kind::BadField:
        case BoardRefusal::Kind::Full:
            status = "422 Unprocessable Content";
            break;
        case BoardRefusal::Kind::NotFound:
            status = "404 Not Found";
            break;
        case BoardRefusal::Kind::NotSaved:
            status = "500 Internal Server Error";
            break;
    }
    return {std::move(status), serialize(boardRefusalJson(refusal))};
}

// The board is read here, after the keeper's operation has run, so the reply shows the state the
// change left behind.
APIReply answered(const Result<BoardAnswer, BoardRefusal>& done, const BoardKeeper& keeper,
                  const std::vector<std::string>& ignored = {}) {
    if (!done)
        return refused(done.error());
    return {done->created ? "201 Created" : "200 OK",
            serialize(boardAnswerJson(*done, keeper.boardJson(), ignored))};
}

}  // namespace

APIReply answerBoardAPI(BoardKeeper& keeper, const APIRequest& request) {
    switch (request.route) {
        case APIRoute::Notify: {
            auto read = readNoticeRequest(request.body);
            if (!read)
                return refused(read.error());
            // Copied out first, because the next line moves the whole request into the keeper and
            // the list is still needed for the reply.
            const std::vector<std::string> ignored = read->ignored;
            return answered(keeper.notify(std::move(*read), kHttpSource), keeper, ignored);
        }
        case APIRoute::Notice:
            if (auto bad = checkRecordName(request.name))
                return refused(*bad);
            return answered(keeper.dismiss(request.name), keeper);
        case APIRoute::Card: {
            // The route table lets only PUT and DELETE through for a card, so whatever is not
            // DELETE is handled as a PUT.
            if (request.method == "DELETE") {
                if (auto bad = checkRecordName(request.name))
                    return refused(*bad);
                return answered(keeper.removeCard(request.name), keeper);
            }
            // The path's name goes into the reader, which checks it together with the body; a body
            // naming another card is refused on the name field.
            auto read = readCardRequest(request.body, request.name);
            if (!read)
                return refused(read.error());
            const std::vector<std::string> ignored = read->ignored;
            return answered(keeper.setCard(std::move(*read), kHttpSource), keeper, ignored);
        }
        case APIRoute::Board:
            return {"200 OK", serialize(keeper.boardJson())};
    }
    return apiError("404 Not Found", "No such route.");
}

APIHandler boardAPI(BoardKeeper& keeper) {
    return [&keeper](const APIRequest& request) { return answerBoardAPI(keeper, request); };
}

}  // namespace velmora

/*
 * Describes the board's tools to an agent and runs them on the keeper. Each tool pairs a JSON
 * schema, which tells the client what to send, with a BoardTools method, which reads the
 * arguments, calls the keeper and turns its answer or refusal into a tool result. The schemas take
 * most of their bounds from board_limits, but the readers and checks called by the methods decide
 * what is refused. The keeper is borrowed and must outlive the tools.
 */
#include "companion/mcp/board_tools.h"

#include <string>
#include <utility>

#include "companion/core/board_answers.h"
#include "companion/core/board_keeper.h"
#include "kit/model/board.h"
#include "kit/model/board_json.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
namespace limits = board_limits;

// Passed to the keeper as the record's source, where the HTTP API passes "http".
constexpr char kAgentSource[] = "agent";
// Allows ASCII letters, digits, dot, underscore and hyphen, so "ci-main" fits and "a/b" does not.
// The 64 is written out here while maxLength comes from limits::kMaxNameLength; a new limit has to
// change both.
constexpr char kNamePattern[] = "^[A-Za-z0-9._-]{1,64}$";

Json schemaOf(std::string type, std::string description) {
    return {{"type", std::move(type)}, {"description", std::move(description)}};
}
// Both bounds are inclusive, as JSON Schema defines minimum and maximum.
Json ranged(Json schema, std::int64_t low, std::int64_t high) {
    schema["minimum"] = low;
    schema["maximum"] = high;
    return schema;
}

Json nameSchema(std::string description) {
    Json schema = schemaOf("string", std::move(description));
    schema["minLength"] = 1;
    schema["maxLength"] = limits::kMaxNameLength;
    schema["pattern"] = kNamePattern;
    return schema;
}
Json textSchema(std::string description) {
    Json schema = schemaOf("string", std::move(description));
    schema["minLength"] = 1;
    schema["maxLength"] = limits::kMaxTextLength;
    return schema;
}
Json iconSchema() {
    Json schema = schemaOf("string",
                           "An icon name (check, cross, warning, mail, build, …, or one the person "
                           "added); an unknown one shows no icon");
    schema["minLength"] = 1;
    schema["maxLength"] = limits::kMaxIconNameLength;
    // A separate copy of the name pattern with its own 64, to be kept in step with
    // limits::kMaxIconNameLength.
    schema["pattern"] = "^[A-Za-z0-9._-]{1,64}$";
    return schema;
}
Json colorSchema() {
    Json schema = schemaOf("string", "Text colour as #RRGGBB (default white)");
    // Exactly six hex digits after the sign: #00FF00 matches, the short form #0F0 does not.
    schema["pattern"] = "^#[0-9A-Fa-f]{6}$";
    return schema;
}
Json progressSchema() {
    return ranged(schemaOf("integer", "A bar on the bottom row, 0 to 100"), 0, 100);
}
// The spelling comes from rawValue, but the list is written by hand, so a new priority is offered
// to clients only once it is added here. Both the notify arguments and the board's output schema
// use it.
Json priorityNames() {
    Json names = Json::array();
    for (auto p : {NoticePriority::Low, NoticePriority::Normal, NoticePriority::High,
                   NoticePriority::Urgent})
        names.push_back(std::string(rawValue(p)));
    return names;
}

// The methods behind the tools. They hold nothing but the keeper reference, so everything a call
// leaves behind is on the board.
class BoardTools {
  public:
    explicit BoardTools(BoardKeeper& keeper) : m_keeper(keeper) {}

    // A refusal passes on only its sentence; the field it is about, which the HTTP API reports
    // separately, has no place in this result.
    MCPToolResult notify(const ToolArguments& args) {
        auto read = readNoticeRequest(args.object());
        if (!read)
            return MCPToolResult::error(read.error().error);
        return answer(m_keeper.notify(std::move(*read), kAgentSource));
    }

    // Chooses between three forms: every notice, the named one, or the one showing now. The checks
    // come first because the last form needs no arguments, so a badly formed call must not fall
    // through to it.
    MCPToolResult dismissNotice(const ToolArguments& args) {
        const bool all = args.boolean("all").value_or(false);
        // A value such as "yes" has already been read as false above; without this check the call
        // would go on and dismiss whichever notice shows. An explicit false is fine and counts as
        // not given, so {"all": false, "name": "x"} dismisses x.
        if (args.has("all") && !args.boolean("all"))
            return MCPToolResult::error("all must be true or false.");
        if (all && args.has("name"))
            return MCPToolResult::error("Give name or all, not both.");
        if (all)
            return answer(m_keeper.dismissAll());
        // No name at all, passed as nullopt, stands for the notice showing now.
        if (!args.has("name"))
            return answer(m_keeper.dismiss(std::nullopt));
        const auto name = args.string("name");
        // A name that is not a string is checked as an empty one. The dereference below relies on
        // checkRecordName refusing the empty string, so that rule must hold there.
        if (auto bad = checkRecordName(name.value_or(std::string())))
            return MCPToolResult::error(bad->error);
        return answer(m_keeper.dismiss(*name));
    }

    MCPToolResult setCard(const ToolArguments& args) {
        // There is no path to take a name from, as there is for the HTTP PUT, so the name can come
        // only from the arguments.
        auto read = readCardRequest(args.object(), std::nullopt);
        if (!read)
            return MCPToolResult::error(read.error().error);
        return answer(m_keeper.setCard(std::move(*read), kAgentSource));
    }

    MCPToolResult removeCard(const ToolArguments& args) {
        const auto name = args.string("name");
        // A missing name is checked as an empty one here too, and the refusal is what keeps *name
        // from being read when there is none.
        if (auto bad = checkRecordName(name.value_or(std::string())))
            return MCPToolResult::error(bad->error);
        return answer(m_keeper.removeCard(*name));
    }

    // Gives the board twice: as text to read, and as JSON in the form boardSchema describes.
    MCPToolResult listBoard(const ToolArguments&) {
        return MCPToolResult::ok(trimmed(boardText(m_keeper.board())), m_keeper.boardJson());
    }

  private:
    // The keeper's sentence, then the board after the change, as the task tools end with the
    // list.
    MCPToolResult answer(const Result<BoardAnswer, BoardRefusal>& done) const {
        if (!done)
            return MCPToolResult::error(done.error().error);
        // The board is rendered after the keeper's operation, so the agent sees the result of its
        // change without calling list_board.
        return MCPToolResult::ok(done->sentence + "\n\n" + trimmed(boardText(m_keeper.board())));
    }
    // Takes off trailing newlines only, so "a\n\n" becomes "a" and inner line breaks stay. The
    // empty check comes first because back() must not be called on an empty string.
    static std::string trimmed(std::string text) {
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    BoardKeeper& m_keeper;
};

}  // namespace

// Describes what the keeper's boardJson returns, so a field added or renamed there has to be
// changed here as well. The names listed after each set of properties are the required ones. Those
// left out, such as icon, progress, shownAt, chart and lifetime, may be missing from a record.
Json boardSchema() {
    const Json string = {{"type", "string"}};
    const Json integer = {{"type", "integer"}};
    const Json date = {{"type", "string"}, {"description", "ISO 8601, UTC"}};
    Json notice =
        objectSchema({{"name", string},
                      {"text", string},
                      {"priority", {{"type", "string"}, {"enum", priorityNames()}}},
                      {"seconds", integer},
                      {"hold", {{"type", "boolean"}}},
                      {"source", string},
                      {"postedAt", date},
                      {"icon", string},
                      {"color", string},
                      {"progress", integer},
                      {"shownAt", schemaOf("string", "Set on the notice showing now (ISO 8601)")}},
                     {"name", "text", "priority", "seconds", "hold", "source", "postedAt"});
    Json card = objectSchema(
        {{"name", string},
         {"text", string},
         {"seconds", integer},
         {"source", string},
         {"updatedAt", date},
         {"icon", string},
         {"color", string},
         {"progress", integer},
         {"chart", {{"type", "array"}, {"items", {{"type", "number"}}}}},
         {"lifetime", schemaOf("integer", "Seconds after updatedAt at which the card goes")}},
        {"name", "text", "seconds", "source", "updatedAt"});
    return objectSchema(
        {{"notices",
          {{"type", "array"},
           {"description", "In queue order, the one showing first"},
           {"items", std::move(notice)}}},
         {"cards",
          {{"type", "array"}, {"description", "In rotation order"}, {"items", std::move(card)}}}},
        {"notices", "cards"});
}

// One BoardTools object serves all the entries and is handed to each through the shared_ptr. That
// covers the methods' object only, not the keeper behind it.
std::vector<AgentTool> boardTools(BoardKeeper& keeper) {
    auto tools = std::make_shared<BoardTools>(keeper);
    using Handler = MCPToolResult (BoardTools::*)(const ToolArguments&);
    // The null default stands for a tool without an output schema; only list_board passes one,
    // since the others answer in text.
    auto entry = [&](std::string name, std::string title, ToolHints hints, std::string description,
                     Json schema, Handler handler, Json outputSchema = nullptr) {
        return methodTool(tools, handler, std::move(name), std::move(title), hints,
                          std::move(description), std::move(schema), std::move(outputSchema));
    };
    // notify replaces a notice of the same name, and without a name adds one each time;
    // dismiss_notice without a name dismisses whichever shows, so a repeat dismisses the next.
    constexpr ToolHints kReads{.readOnly = true};
    constexpr ToolHints kPosts{.destructive = true};
    constexpr ToolHints kReplaces{.destructive = true, .idempotent = true};
    constexpr ToolHints kDismisses{.destructive = true};
    // Removing the same card again answers an error but changes nothing further, which is what
    // idempotent promises.
    constexpr ToolHints kDeletes{.destructive = true, .idempotent = true};

    std::vector<AgentTool> out;
    out.push_back(entry(
        "notify", "Put up a notice", kPosts,
        "Show a notice on the display: it interrupts what shows (by priority), stays its seconds "
        "(or until dismissed with hold), then goes. A notice with the name of one on the board "
        "replaces it in place, so give a name to update or retract it later.",
        objectSchema(
            {{"text", textSchema("What it says, one line; long text scrolls")},
             {"name",
              nameSchema("Its name, to replace or dismiss it later (default: one is made)")},
             {"icon", iconSchema()},
             {"color", colorSchema()},
             {"priority",
              {{"type", "string"},
               {"enum", priorityNames()},
               {"default", "normal"},
               {"description",
                "A higher one takes the screen at once; during focus only high and urgent "
                "show; at night only urgent"}}},
             {"seconds",
              [] {
                  // The default has to be added after ranged has returned, and a braced list has
                  // no room for statements, so a lambda called on the spot builds the schema.
                  Json s = ranged(schemaOf("integer", "How long it shows once it is up"),
                                  limits::kMinNoticeSeconds, limits::kMaxNoticeSeconds);
                  s["default"] = limits::kDefaultNoticeSeconds;
                  return s;
              }()},
             {"hold",
              {{"type", "boolean"},
               {"default", false},
               {"description", "Stay until dismissed (and across a restart)"}}},
             {"progress", progressSchema()}},
            {"text"}),
        &BoardTools::notify));
    // Neither property is required, since a call without both is valid. The schema does not say
    // that name and all exclude each other; dismissNotice refuses that pair itself.
    out.push_back(entry(
        "dismiss_notice", "Dismiss a notice", kDismisses,
        "Take a notice off the board: the one named, every one with all, or without either "
        "the one showing now.",
        objectSchema({{"name", nameSchema("The notice's name")},
                      {"all", {{"type", "boolean"}, {"description", "Dismiss every notice"}}}}),
        &BoardTools::dismissNotice));
    // Both name and text are required, so an update sends the text again even when only the
    // progress changes. The chart's description says 40 in words while maxItems comes from
    // limits::kMaxChartValues; the two have to change together.
    out.push_back(entry(
        "set_card", "Set a card", kReplaces,
        "Add a card to the clock's rotation, or update the one of that name in place: it shows "
        "its icon, text and progress or chart for its seconds in each turn, until removed or "
        "until its lifetime after the last update ends.",
        objectSchema({{"name", nameSchema("The card's name: setting it again updates it")},
                      {"text", textSchema("What it says, short: \"Inbox 3\", \"21 °C\"")},
                      {"icon", iconSchema()},
                      {"color", colorSchema()},
                      {"progress", progressSchema()},
                      {"chart",
                       {{"type", "array"},
                        {"items", {{"type", "number"}}},
                        {"maxItems", limits::kMaxChartValues},
                        {"description", "Up to 40 numbers drawn as bars, scaled to the panel"}}},
                      {"seconds",
                       [] {
                           // Built on the spot like the notice's seconds, but with the card's own
                           // bounds and default. The lifetime below has no default, because
                           // leaving it out means the card stays until removed.
                           Json s = ranged(schemaOf("integer", "How long it shows in each turn"),
                                           limits::kMinCardSeconds, limits::kMaxCardSeconds);
                           s["default"] = limits::kDefaultCardSeconds;
                           return s;
                       }()},
                      {"lifetime", ranged(schemaOf("integer",
                                                   "Seconds after the last update at which it goes "
                                                   "(default: until removed)"),
                                          limits::kMinCardLifetime, limits::kMaxCardLifetime)}},
                     {"name", "text"}),
        &BoardTools::setCard));
    out.push_back(entry("remove_card", "Remove a card", kDeletes,
                        "Take the card of that name out of the rotation.",
                        objectSchema({{"name", nameSchema("The card's name")}}, {"name"}),
                        &BoardTools::removeCard));
    // Takes no arguments, hence the empty property list, and is the only tool here marked
    // read-only.
    out.push_back(entry("list_board", "List the board", kReads,
                        "The notices (in the order they show, the one showing first) and the "
                        "cards (in rotation order), with every field.",
                        objectSchema(Json::object()), &BoardTools::listBoard, boardSchema()));
    return out;
}

}  // namespace velmora

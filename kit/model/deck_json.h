#pragma once
// The JSON form of the deck records and operations, shared by the wire (dates as milliseconds)
// and the state file (dates as ISO 8601 text).
//
//   DeckTask  {"id", "title", "done", "createdAt", "updatedAt"}            all required
//   Look      {"scene", "showPicture", "behindClock"}                      all required
//   FocusTimer{"minutes", "remaining", ["endsAt"], ["taskID"]}
//   DeckState {"revision", "tasks", "currentUpdatedAt", "mode", "modeUpdatedAt",
//              ["currentID"], ["wallpaperID"], ["focus"], ["focusUpdatedAt"], ["look"],
//              ["lookUpdatedAt"]}
//   TaskOp    {"<case>": {payload}}: exactly one case key; unlabelled payloads under "_0"
//
// Dates beyond Date::maxMilliseconds fail to read (InvalidValue), and so do focus timers longer
// than kMaxTimerSeconds either way ("minutes" × 60 or "remaining"): whatever was read, and any
// timer started from it now, can be written again.
// Absent optionals are left out when writing; reading takes a missing key or null as absent.
// A missing required key, a null, or a value of the wrong type fails the whole read; unknown
// keys are ignored.
// Thread: any; pure functions.

#include <string>
#include <string_view>

#include "kit/model/deck.h"
#include "kit/model/json_support.h"
#include "kit/model/result.h"
#include "kit/model/task_op.h"

namespace velmora::json {

// A quarter of the date range (about 68,000 years), so that now + a timer's length stays a date
// the files can hold.
inline constexpr double kMaxTimerSeconds = Date::maxMilliseconds / 1000.0 / 4;
inline constexpr std::int64_t kMaxTimerMinutes = static_cast<std::int64_t>(kMaxTimerSeconds / 60);

// Throwing forms (CodingError), for composing the kit's coders.
Json write(const DeckTask& task, DateForm form);
Json write(const Look& look);
Json write(const FocusTimer& timer, DateForm form);
Json write(const DeckState& state, DateForm form);
Json write(const TaskOp& op, DateForm form);

DeckTask readDeckTask(const Json& value, DateForm form);
Look readLook(const Json& value);
FocusTimer readFocusTimer(const Json& value, DateForm form);
DeckState readDeckState(const Json& value, DateForm form);
TaskOp readTaskOp(const Json& value, DateForm form);

}  // namespace velmora::json

namespace velmora {

// Boundary forms: failures as values.
Result<json::Json> encodeDeckState(const DeckState& state, json::DateForm form);

// How the text of a state is printed: indent -1 is compact, 2 is the state file's layout.
// Text that is not UTF-8 fails to encode, or with replaceInvalidText becomes U+FFFD.
struct DeckTextStyle {
    int indent = -1;
    bool replaceInvalidText = false;
};
// The JSON text of a state between prefix and suffix, exactly as encodeDeckState(state, form)
// prints with dump(style.indent, ' ', false, <strict or replace>), written without building the
// document.
Result<std::string> encodeDeckStateText(const DeckState& state, json::DateForm form,
                                        DeckTextStyle style, std::string_view prefix = {},
                                        std::string_view suffix = {});
Result<DeckState> decodeDeckState(const json::Json& value, json::DateForm form);
Result<json::Json> encodeTaskOp(const TaskOp& op, json::DateForm form);
Result<TaskOp> decodeTaskOp(const json::Json& value, json::DateForm form);

}  // namespace velmora

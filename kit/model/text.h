#pragma once
// Unicode text rules for titles: what a title may hold, trimming white space and line breaks, and
// comparison under canonical equivalence (a precomposed and a decomposed accented letter are
// equal).
// Thread: any; pure functions. Strings are UTF-8.

#include <string>
#include <string_view>

namespace velmora::text {

// Removes every Unicode white-space and line-break character (general categories Zs, Zl, Zp,
// U+0009 to U+000D and U+0085) from both ends. Invalid UTF-8 is trimmed only of what precedes
// the first bad byte at the front and follows the last bad byte at the end.
std::string trimmed(std::string_view s);

// A title as it is stored, whichever way it came in (an agent's tool, a device's operation, the
// panel, state.json): a title is one line of plain text, so
// - each run of tabs and line breaks (U+0009 to U+000D, U+0085, U+2028, U+2029) becomes one
//   space;
// - every other control character (U+0000 to U+001F, U+007F to U+009F) and every direction
//   embedding, override and isolate (U+202A to U+202E, U+2066 to U+2069) is removed;
// - each byte that is not part of valid UTF-8 becomes U+FFFD;
// and the result is trimmed(). Empty when nothing readable is left. Everything else stays as
// given, marks such as U+200E and joiners such as U+200D included. titleText(titleText(s)) ==
// titleText(s).
std::string titleText(std::string_view s);

// True when both strings are canonically equivalent (equal after NFD normalisation). Strings that
// are not valid UTF-8 compare byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

// True when `s` holds a control character (general category Cc), a format character (Cf: the
// direction overrides and isolates U+202A to U+202E and U+2066 to U+2069, zero-width joiners,
// ...), a line or paragraph separator (Zl, Zp), or is not valid UTF-8: what an identifier shown
// to people must not contain.
bool hasControlOrFormatCharacter(std::string_view s);

}  // namespace velmora::text

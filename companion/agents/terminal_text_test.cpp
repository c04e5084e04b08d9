/*
 * Checks the text functions with tables of input and expected output, written as UTF-8 literals
 * and decoded by q before the comparison. The expectations are exact strings, so a change to the
 * word list, the bullet marks or the skipping rules can show up here as a different line or a
 * leftover character.
 */
#include "companion/agents/terminal_text.h"

#include <gtest/gtest.h>

#include "testing/qstring_printer.h"

namespace velmora {
namespace {

using namespace terminal_text;

// Decoding matters for the C1 case: the two bytes C2 9B become the single character U+009B that
// withoutControls looks for.
QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

TEST(TerminalText, ControlSequencesNeverSurvive) {
    // The C1 input is two adjacent literals because a hex escape takes in every hex digit that
    // follows; joined, "31" would become part of \x9b.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"\x1b[91m\x1b[1mError: \x1b[0mno provider", "Error: no provider"},  // SGR colours
        {"a\x1b[2K\x1b[1Gb", "ab"},                                          // erase, move
        {"\x1b]0;title\x07text", "text"},                                    // OSC, BEL
        {"\x1b]8;;https://x.example\x1b\\link\x1b]8;;\x1b\\", "link"},       // OSC 8, ST
        {"\x1bP1$r0m\x1b\\ok", "ok"},                                        // DCS
        {"\x1b(Bplain\x1b=", "plain"},                                       // nF, keypad
        {"\xc2\x9b"
         "31mred",
         "red"},                                           // C1 CSI
        {"bell\x07 back\x08space\x7f", "bell backspace"},  // C0 and DEL
        {"one\r\ntwo\rthree", "one\ntwo\nthree"},          // line ends
        {"tab\tkept\n", "tab\tkept\n"},
        {"\x1b[", ""},  // cut off
        {"\x1b]never ends", ""},
        {"Grüße ✓", "Grüße ✓"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withoutControls(q(c.in)), q(c.out)) << c.in;
}

TEST(TerminalText, TheLineNamingTheReasonIsChosen) {
    // In the first case "No" puts the opening line among the plain reasons, which beats the later
    // bullets; without that match the last line, "or set GH_TOKEN", would win.
    const struct {
        const char* in;
        const char* reason;
    } cases[] = {
        // Copilot: the reason first, then advice as bullets.
        {"No authentication information found.\n\nTo sign in:\n  • run copilot login\n"
         "  • or set GH_TOKEN\n",
         "No authentication information found."},
        // Decoration and a bullet that says why, under a heading that does not.
        {"──────────\nSomething happened\n  - request failed: 401\n──────────\n",
         "request failed: 401"},
        // Nothing says why: the last line with words.
        {"starting\nloading model\nbye\n", "bye"},
        {"\x1b[91m\x1b[1mError: \x1b[0mUnexpected server response\n",
         "Error: Unexpected server response"},
        {"  ***  \n ---- \n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reasonLine(q(c.in)), q(c.reason)) << c.in;
    // The text has no failure word, so it is chosen as the last line with words and then cut to 10
    // characters plus the ellipsis.
    EXPECT_EQ(reasonLine(QString(400, QLatin1Char('x')), 10),
              QString(10, QLatin1Char('x')) + q("…"));
}

TEST(TerminalText, PartsBecomeSentences) {
    EXPECT_EQ(sentences({q("Please run /login"), q("Run claude in a terminal and sign in.")}),
              q("Please run /login. Run claude in a terminal and sign in."));
    EXPECT_EQ(sentences({q("Set GOOGLE_GENAI_USE_GCA:"), QString(), q("Run gemini")}),
              q("Set GOOGLE_GENAI_USE_GCA. Run gemini."));
    EXPECT_EQ(sentence(q("Done!")), q("Done!"));
    // White space alone must not turn into a lone full stop.
    EXPECT_EQ(sentence(q("  ")), QString());
}

}  // namespace
}  // namespace velmora

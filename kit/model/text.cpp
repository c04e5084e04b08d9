/*
 * Decides what a title may contain and when two texts count as the same, working on UTF-8 bytes
 * through utf8proc. The scanning functions step through a string by the byte length
 * utf8proc_iterate reports, and each gives a bad byte its own meaning: content when trimming,
 * U+FFFD in a title, a reason to reject in the character check. Title cleaning folds and removes
 * first and trims last. Comparison decomposes both strings and compares the resulting bytes. No
 * state is kept between calls.
 */
#include "kit/model/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace velmora::text {

namespace {

bool isSpaceOrNewline(utf8proc_int32_t c) {
    // Tab to carriage return and U+0085 have the control category, so the switch below would miss
    // them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

// Tabs and line breaks: in a title, a space.
bool foldsToSpace(utf8proc_int32_t c) {
    // Narrower than isSpaceOrNewline: a no-break or ideographic space inside a title is kept as it
    // is.
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Controls and the characters that reorder the text around them: in a title, nothing.
bool isRemovedFromTitles(utf8proc_int32_t c) {
    // These ranges also cover the tabs and breaks that foldsToSpace accepts, so callers must ask
    // foldsToSpace first or "a\tb" would become "ab".
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// utf8proc_map returns memory from malloc, which must go back through free and not delete.
struct FreeDeleter {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

}  // namespace

std::string trimmed(std::string_view s) {
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto size = static_cast<utf8proc_ssize_t>(s.size());
    // Only the ends are looked at: from the front up to the first content character, and from
    // the back down to the last one. A byte that is not valid UTF-8 counts as content.
    utf8proc_ssize_t first = 0;
    while (first < size) {
        utf8proc_int32_t c;
        const utf8proc_ssize_t n = utf8proc_iterate(data + first, size - first, &c);
        // The length is tested first, since c holds no character when decoding fails.
        if (n <= 0 || !isSpaceOrNewline(c))
            break;
        first += n;
    }
    utf8proc_ssize_t end = size;
    while (end > first) {
        utf8proc_ssize_t start = end - 1;
        // Steps back over continuation bytes to the lead byte, at most four bytes in all. For
        // U+3000 (E3 80 80) it moves from the last 80 to E3.
        while (start > first && end - start < 4 && (data[start] & 0xC0) == 0x80)
            --start;
        utf8proc_int32_t c;
        const utf8proc_ssize_t n = utf8proc_iterate(data + start, end - start, &c);
        // The character must cover all the bytes stepped over. In "a \x80" the step back lands on
        // the space, which decodes to one byte out of two, so the stray byte counts as content and
        // is kept.
        if (n != end - start || !isSpaceOrNewline(c))
            break;
        end = start;
    }
    return std::string(
        s.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));
}

std::string titleText(std::string_view s) {
    // Most titles are printable ASCII: nothing to fold or remove.
    const bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7F;
    });
    if (plain)
        return trimmed(s);
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto size = static_cast<utf8proc_ssize_t>(s.size());
    std::string out;
    out.reserve(s.size());
    bool folding = false;  // the last character written is a folded break
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t c;
        const utf8proc_ssize_t n = utf8proc_iterate(data + at, size - at, &c);
        // Only one byte is skipped, so decoding resumes at the very next one. A cut-off "\xE2\x82"
        // therefore gives two replacement characters.
        if (n <= 0) {
            out += "\uFFFD";
            folding = false;
            ++at;
            continue;
        }
        if (foldsToSpace(c)) {
            // In "a\r\nb" the CR writes the space and the LF finds folding set. A removed
            // character leaves the flag alone, so "\n\x01\n" is also one space, while a literal
            // space clears it and is kept.
            if (!folding)
                out += ' ';
            folding = true;
        } else if (!isRemovedFromTitles(c)) {
            out.append(s.data() + at, static_cast<std::size_t>(n));
            folding = false;
        }
        at += n;
    }
    // Trimming comes last because removal can expose spaces at the ends, as in U+202E followed by
    // "  Tea".
    return trimmed(out);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // ASCII text is its own normal form: different bytes are different text.
    auto ascii = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (ascii(a) && ascii(b))
        return false;
    struct Decomposed {
        std::unique_ptr<utf8proc_uint8_t, FreeDeleter> data;
        utf8proc_ssize_t size = -1;
        std::string_view view() const {
            return {reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(size)};
        }
    };
    auto decompose = [](std::string_view s) {
        utf8proc_uint8_t* out = nullptr;
        // Without the compatibility option a ligature such as U+FB01 stays distinct from "fi".
        // Without the NUL-terminated option the given length counts, so an embedded NUL does not
        // end the text.
        const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
        utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &out, options);
        return Decomposed{std::unique_ptr<utf8proc_uint8_t, FreeDeleter>(out), n};
    };
    const auto da = decompose(a);
    const auto db = decompose(b);
    // Must come before view(), where a negative error code would turn into a huge length.
    if (da.size < 0 || db.size < 0)
        return false;  // not valid UTF-8, and not byte-equal
    // Precomposed U+00E9 and "e" with U+0301 both decompose to the bytes 65 CC 81, so they match
    // here.
    return da.view() == db.view();
}

bool hasControlOrFormatCharacter(std::string_view s) {
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto size = static_cast<utf8proc_ssize_t>(s.size());
    for (utf8proc_ssize_t at = 0; at < size;) {
        utf8proc_int32_t c;
        const utf8proc_ssize_t n = utf8proc_iterate(data + at, size - at, &c);
        if (n <= 0)
            return true;
        // Ordinary spaces (Zs) pass, but tabs and line feeds are in Cc and are reported. An empty
        // string never enters the loop and gives false.
        switch (utf8proc_category(c)) {
            case UTF8PROC_CATEGORY_CC:
            case UTF8PROC_CATEGORY_CF:
            case UTF8PROC_CATEGORY_ZL:
            case UTF8PROC_CATEGORY_ZP:
                return true;
            default:
                break;
        }
        at += n;
    }
    return false;
}

}  // namespace velmora::text

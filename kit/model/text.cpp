#include "kit/model/text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace velmora::text {

namespace {

bool isSpaceOrNewline(utf8proc_int32_t c) {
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

struct FreeDeleter {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

}  // namespace

std::string trimmed(std::string_view s) {
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto size = static_cast<utf8proc_ssize_t>(s.size());
    // Walk forward once, remembering where the first and the end of the last non-space
    // character lie; a bad byte counts as content.
    utf8proc_ssize_t first = -1;
    utf8proc_ssize_t endOfLast = 0;
    utf8proc_ssize_t pos = 0;
    while (pos < size) {
        utf8proc_int32_t c;
        utf8proc_ssize_t n = utf8proc_iterate(data + pos, size - pos, &c);
        bool content = true;
        if (n <= 0) {
            n = 1;
        } else {
            content = !isSpaceOrNewline(c);
        }
        if (content) {
            if (first < 0)
                first = pos;
            endOfLast = pos + n;
        }
        pos += n;
    }
    if (first < 0)
        return {};
    return std::string(
        s.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(endOfLast - first)));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    struct Decomposed {
        std::unique_ptr<utf8proc_uint8_t, FreeDeleter> data;
        utf8proc_ssize_t size = -1;
        std::string_view view() const {
            return {reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(size)};
        }
    };
    auto decompose = [](std::string_view s) {
        utf8proc_uint8_t* out = nullptr;
        const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
        utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &out, options);
        return Decomposed{std::unique_ptr<utf8proc_uint8_t, FreeDeleter>(out), n};
    };
    const auto da = decompose(a);
    const auto db = decompose(b);
    if (da.size < 0 || db.size < 0)
        return false;  // not valid UTF-8, and not byte-equal
    return da.view() == db.view();
}

}  // namespace velmora::text

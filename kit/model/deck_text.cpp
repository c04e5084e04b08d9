// The JSON text of a DeckState written straight from the record. The state is written after every
// change, once for the file and once for the devices; with a long task list, building the
// document first and then printing it cost most of a change. The text is the one the document
// would print, byte for byte: keys in sorted order, the same spacing, and the JSON library's own
// forms for the numbers and strings that need them.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/model/deck_json.h"

namespace velmora {
namespace {

using json::DateForm;
using json::Json;

class TextWriter {
  public:
    TextWriter(DeckTextStyle style, std::string_view prefix, std::size_t expectedBytes)
        : m_style(style) {
        m_out.reserve(expectedBytes);
        m_out += prefix;
    }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // A key of the open object; its value follows.
    void key(std::string_view name) {
        element();
        m_out += '"';
        m_out += name;  // the record's own keys: nothing to escape
        m_out += m_style.indent >= 0 ? "\": " : "\":";
        m_afterKey = true;
    }

    void string(const std::string& value) {
        element();
        if (isPlain(value)) {
            m_out += '"';
            m_out += value;
            m_out += '"';
            return;
        }
        m_out += Json(value).dump(-1, ' ', false,
                                  m_style.replaceInvalidText ? Json::error_handler_t::replace
                                                             : Json::error_handler_t::strict);
    }

    void number(std::int64_t value) {
        element();
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        m_out.append(digits, end);
    }

    void number(double value) {
        element();
        // Whole numbers below 10^15 print as the JSON library prints them ("1797403578000.0");
        // everything else takes the library's own shortest form.
        if (value != 0 && std::abs(value) < 1e15 && std::trunc(value) == value) {
            char digits[24];
            const auto end =
                std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(value)).ptr;
            m_out.append(digits, end);
            m_out += ".0";
            return;
        }
        m_out += Json(value).dump();
    }

    void boolean(bool value) {
        element();
        m_out += value ? "true" : "false";
    }

    std::string take(std::string_view suffix) {
        m_out += suffix;
        return std::move(m_out);
    }

  private:
    // Printable ASCII without quote or backslash is written as it is.
    static bool isPlain(const std::string& s) {
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\')
                return false;
        }
        return true;
    }

    void open(char bracket) {
        element();
        m_out += bracket;
        m_counts.push_back(0);
    }

    void close(char bracket) {
        const bool empty = m_counts.back() == 0;
        m_counts.pop_back();
        if (!empty && m_style.indent >= 0) {
            m_out += '\n';
            m_out.append(m_counts.size() * static_cast<std::size_t>(m_style.indent), ' ');
        }
        m_out += bracket;
    }

    // Separator and indentation before an element of the open container (nothing before the
    // value of a key, or before the outermost value).
    void element() {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (m_counts.empty())
            return;
        if (m_counts.back()++ > 0)
            m_out += ',';
        if (m_style.indent >= 0) {
            m_out += '\n';
            m_out.append(m_counts.size() * static_cast<std::size_t>(m_style.indent), ' ');
        }
    }

    DeckTextStyle m_style;
    std::string m_out;
    std::vector<int> m_counts;  // elements so far in each open container
    bool m_afterKey = false;
};

void writeDate(TextWriter& w, Date date, DateForm form, std::string_view what) {
    if (form == DateForm::Milliseconds) {
        const double millis = date.seconds * 1000.0;
        if (!std::isfinite(millis))
            json::writeDouble(millis, what);  // raises
        w.number(millis);
        return;
    }
    auto text = date.iso8601();
    if (!text)
        json::writeDate(date, form, what);  // raises
    w.string(*text);
}

void writeTask(TextWriter& w, const DeckTask& task, DateForm form) {
    w.beginObject();
    w.key("createdAt");
    writeDate(w, task.createdAt, form, "createdAt");
    w.key("done");
    w.boolean(task.done);
    w.key("id");
    w.string(task.id.string());
    w.key("title");
    w.string(task.title);
    w.key("updatedAt");
    writeDate(w, task.updatedAt, form, "updatedAt");
    w.endObject();
}

void writeFocus(TextWriter& w, const FocusTimer& timer, DateForm form) {
    w.beginObject();
    if (timer.endsAt) {
        w.key("endsAt");
        writeDate(w, *timer.endsAt, form, "endsAt");
    }
    w.key("minutes");
    w.number(timer.minutes);
    w.key("remaining");
    if (!std::isfinite(timer.remaining))
        json::writeDouble(timer.remaining, "remaining");  // raises
    w.number(timer.remaining);
    if (timer.taskID) {
        w.key("taskID");
        w.string(timer.taskID->string());
    }
    w.endObject();
}

void writeLook(TextWriter& w, const Look& look) {
    w.beginObject();
    w.key("behindClock");
    w.boolean(look.behindClock);
    w.key("scene");
    w.string(std::string(rawValue(look.scene)));
    w.key("showPicture");
    w.boolean(look.showPicture);
    w.endObject();
}

void writeState(TextWriter& w, const DeckState& state, DateForm form) {
    w.beginObject();
    if (state.currentID) {
        w.key("currentID");
        w.string(state.currentID->string());
    }
    w.key("currentUpdatedAt");
    writeDate(w, state.currentUpdatedAt, form, "currentUpdatedAt");
    if (state.focus) {
        w.key("focus");
        writeFocus(w, *state.focus, form);
    }
    if (state.focusUpdatedAt) {
        w.key("focusUpdatedAt");
        writeDate(w, *state.focusUpdatedAt, form, "focusUpdatedAt");
    }
    if (state.look) {
        w.key("look");
        writeLook(w, *state.look);
    }
    if (state.lookUpdatedAt) {
        w.key("lookUpdatedAt");
        writeDate(w, *state.lookUpdatedAt, form, "lookUpdatedAt");
    }
    w.key("mode");
    w.string(std::string(rawValue(state.mode)));
    w.key("modeUpdatedAt");
    writeDate(w, state.modeUpdatedAt, form, "modeUpdatedAt");
    w.key("revision");
    w.number(state.revision);
    w.key("tasks");
    w.beginArray();
    for (const auto& task : state.tasks())
        writeTask(w, task, form);
    w.endArray();
    if (state.wallpaperID) {
        w.key("wallpaperID");
        w.string(state.wallpaperID->string());
    }
    w.endObject();
}

}  // namespace

Result<std::string> encodeDeckStateText(const DeckState& state, json::DateForm form,
                                        DeckTextStyle style, std::string_view prefix,
                                        std::string_view suffix) {
    return json::catching<std::string>([&] {
        // About what a task takes in either layout, so that the text rarely has to grow.
        TextWriter w(style, prefix,
                     prefix.size() + suffix.size() + 512 + state.tasks().size() * 240);
        writeState(w, state, form);
        return w.take(suffix);
    });
}

}  // namespace velmora

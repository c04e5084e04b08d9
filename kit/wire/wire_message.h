#pragma once
// The messages exchanged between the companion and the display devices. Each travels as one JSON
// document, an envelope {"v": 1, "msg": {<case>: {...}}}; see wire_coding.h.
// Thread: any; plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/model/board.h"
#include "kit/model/deck.h"
#include "kit/model/icon_image.h"
#include "kit/model/task_op.h"
#include "kit/model/uuid.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora {

// Progress or outcome of a spoken request.
struct VoiceStatus {
    enum class Kind { Thinking, Reply, Error };
    Kind kind = Kind::Thinking;
    std::string text;  // the answer or failure text; empty for Thinking

    static VoiceStatus thinking() { return {Kind::Thinking, {}}; }
    static VoiceStatus reply(std::string text) { return {Kind::Reply, std::move(text)}; }
    static VoiceStatus error(std::string text) { return {Kind::Error, std::move(text)}; }
    bool operator==(const VoiceStatus&) const = default;
};

struct WireMessage {
    // device → companion: the device has connected.
    struct Hello {
        std::string deviceID;
        std::string name;
        std::int64_t revision = 0;
        bool operator==(const Hello&) const = default;
    };
    // companion → device: the whole current state.
    struct Snapshot {
        DeckState state;
        bool operator==(const Snapshot&) const = default;
    };
    // device → companion: changes made on the device, in order.
    struct Ops {
        std::vector<TaskOp> ops;
        bool operator==(const Ops&) const = default;
    };
    // companion → device: a text to show for some seconds.
    struct Message {
        std::string text;
        double seconds = 0;
        bool operator==(const Message&) const = default;
    };
    // device → companion: a spoken request.
    struct Voice {
        Uuid id;
        std::string transcript;
        bool operator==(const Voice&) const = default;
    };
    // companion → device: progress or outcome of the spoken request `id`.
    struct VoiceStatusUpdate {
        Uuid id;
        VoiceStatus status;
        bool operator==(const VoiceStatusUpdate&) const = default;
    };
    // companion → device: the picture to show, or none.
    struct Wallpaper {
        std::optional<WallpaperImage> image;
        bool operator==(const Wallpaper&) const = default;
    };

    // companion → device: the whole board of notices and cards (board_json.h's form), after
    // every change and after hello.
    struct BoardUpdate {
        Board board;
        bool operator==(const BoardUpdate&) const = default;
    };
    // device → companion: the person dismissed the notice `name` on the device.
    struct Dismiss {
        std::string name;
        bool operator==(const Dismiss&) const = default;
    };
    // companion → device: one of the person's icons, sent once per device; `image` absent
    // when the icon was removed.
    struct Icon {
        std::string name;
        std::optional<IconImage> image;
        bool operator==(const Icon&) const = default;
    };

    using Payload = std::variant<Hello, Snapshot, Ops, Message, Voice, VoiceStatusUpdate, Wallpaper,
                                 BoardUpdate, Dismiss, Icon>;
    Payload payload;

    bool operator==(const WireMessage&) const = default;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&payload);
    }
};

struct WireEnvelope {
    static constexpr std::int64_t kCurrentVersion = 1;
    std::int64_t v = kCurrentVersion;
    WireMessage msg;

    explicit WireEnvelope(WireMessage message) : msg(std::move(message)) {}
};

// A device's introduction, sent as the context of its invitation.
struct DeviceIntro {
    std::string deviceID;  // chosen by the device; never empty once decoded
    std::string name;

    bool operator==(const DeviceIntro&) const = default;

    // Compact JSON {"deviceID": …, "name": …}.
    std::string encode() const;
    // Absent without bytes, when they do not read as an intro, or when deviceID is empty.
    static std::optional<DeviceIntro> decode(const std::optional<std::string>& bytes);
};

}  // namespace velmora

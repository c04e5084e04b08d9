// libFuzzer target: what a display does with whatever a companion sends. The bytes are read as a
// wire message (the wire target's corpus seeds it) and handed to the display's model after a
// sane snapshot; then every action of the person is asked for and frames are drawn at a few
// moments. Nothing may crash, and what the model keeps stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "display/display_model.h"
#include "kit/wire/wire_coding.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto message = WireCoding::decode(bytes);
    if (!message)
        return 0;
    const Date t{1'800'000'000};
    display::DisplayModel model;
    model.linkConnected(t);
    model.receive(
        WireMessage{WireMessage::Snapshot{DeckState(5, {DeckTask(Uuid::random(), "one", false, t)},
                                                    std::nullopt, t, DeckMode::Tasks, t)}},
        t);
    model.startListening(t);
    // A status is taken only for the request the display is waiting on: answer that one, so the
    // reply and error texts are reached too.
    if (const auto request = model.ask("question", t)) {
        const auto* voice = request->as<WireMessage::Voice>();
        if (auto* status = std::get_if<WireMessage::VoiceStatusUpdate>(&message->payload);
            status && voice)
            status->id = voice->id;
    }
    model.receive(*message, Date{t.seconds + 1});
    model.receive(*message, Date{t.seconds + 2});  // twice: repeats must be harmless too

    const auto& input = model.input();
    if (input.state) {
        for (const DeckTask& task : input.state->tasks())
            if (task.title.size() > display::kMaxTitleCharacters * 4)
                __builtin_trap();
    }
    if (input.message &&
        (!(input.message->seconds >= 0) || input.message->seconds > display::kMaxMessageSeconds ||
         input.message->text.size() > display::kMaxTextCharacters * 4))
        __builtin_trap();
    if (input.request && input.request->text.size() > display::kMaxTextCharacters * 4)
        __builtin_trap();
    // The person's icons: within the shelf's bound, each a drawable icon.
    if (model.icons()->size() > display::kMaxShelfIcons)
        __builtin_trap();
    for (const auto& [name, icon] : *model.icons()) {
        if (name.empty() || name.size() > 64 || icon.frames.empty() ||
            icon.frames.size() > kMaxIconFrames)
            __builtin_trap();
        compositor::Frame frame;
        compositor::drawIcon(frame, 30, 10, icon, 12345);
    }

    for (double dt : {0.0, 0.5, 3.0, 61.0, 400.0}) {
        const Date at{t.seconds + dt};
        model.tick(at);
        (void)model.completeCurrentTask(at);
        (void)model.selectTask(1, at);
        (void)model.selectTask(-1, at);
        (void)model.toggleFocus(at);
        (void)model.nextMode(at);
        (void)model.nextScene(at);
        (void)compositor::compose(model.input(), at);
        (void)compositor::isAnimating(model.input(), at);
    }
    return 0;
}

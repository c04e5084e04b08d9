#pragma once
// What one network LED output is: the protocol and receiver of an --output URL, and how the
// 40 x 16 frame is laid onto the receiver's LED matrix (wiring, rotation, mirror, brightness,
// gamma, the frame's place on a larger panel). Parsed from the URL the person typed:
//
//   ddp://HOST[:4048]                      Distributed Display Protocol
//   artnet://HOST[:6454][?universe=N]      Art-Net ArtDmx, 170 pixels a universe (N 0-32767)
//   sacn://HOST[:5568][?universe=N]        E1.31 (streaming ACN), unicast (N 1-63999)
//   wled://HOST[:21324][?timeout=S]        WLED realtime UDP, DNRGB
//   ft://HOST[:1337][?x=X&y=Y&z=Z]         FlaschenTaschen (a PPM image at an offset)
//
// Every output also takes layout=row-major|column-major|serpentine-rows|serpentine-columns,
// rotate=0|90|180|270, flip=none|horizontal|vertical, brightness=0-100, gamma=0.5-4,
// panel=WxH, offset=X,Y and keep-last=true|false; sacn:// takes priority=0-200.
// Thread: any; no Qt.
// Failure: parseOutputUrl() is absent with a message for the person in *error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::display::led {

enum class Protocol { Ddp, ArtNet, Sacn, Wled, FlaschenTaschen };

// How the panel's LEDs are numbered, from the top left: along rows or columns, and whether every
// other row (column) runs back the other way (a "snake", as most LED matrices are wired).
enum class Layout { RowMajor, ColumnMajor, SerpentineRows, SerpentineColumns };

enum class Flip { None, Horizontal, Vertical };

// More outputs than this on one display are refused.
inline constexpr int kMaxOutputs = 16;
// The largest LED matrix an output drives (pixels).
inline constexpr int kMaxPanelPixels = 65536;

struct OutputConfig {
    Protocol protocol = Protocol::Ddp;
    std::string url;   // as typed, for messages
    std::string host;  // a name or an address (without the brackets of IPv6)
    std::uint16_t port = 0;

    Layout layout = Layout::RowMajor;
    int rotate = 0;  // degrees clockwise
    Flip flip = Flip::None;
    int brightness = 100;  // per cent
    double gamma = 1.0;
    int panelWidth = 40;
    int panelHeight = 16;
    int offsetX = 0;  // where the frame's top left dot sits on the panel
    int offsetY = 0;

    int universe = 0;               // artnet (from 0) and sacn (from 1): the first universe
    int priority = 100;             // sacn
    int timeoutSeconds = 2;         // wled: how long the receiver waits before its own effects
    int ftX = 0, ftY = 0, ftZ = 0;  // ft: the image's place and layer on the receiver

    // When the display quits, the receiver is told (E1.31: the stream ends; the others: a black
    // frame) unless the last picture is asked to stay.
    bool keepLast = false;

    bool operator==(const OutputConfig&) const = default;
};

std::optional<OutputConfig> parseOutputUrl(std::string_view url, std::string* error);

std::uint16_t defaultPort(Protocol protocol);
const char* schemeName(Protocol protocol);

// How often the last frame is sent again while it does not change, so that the receiver never
// falls back to its own effects: well inside each receiver's time-out, and at least once a second.
std::chrono::milliseconds keepAliveInterval(const OutputConfig& config);

// The pixels the receiver gets (the panel's), and how many universes Art-Net and E1.31 use.
int panelPixels(const OutputConfig& config);
int universesNeeded(const OutputConfig& config);

}  // namespace velmora::display::led

#include "display/led_output_config.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <vector>

#include "kit/compositor/compositor.h"

namespace velmora::display::led {

namespace {

constexpr int kPixelsPerUniverse = 170;    // 510 of the 512 DMX slots
constexpr int kMaxArtNetUniverse = 32767;  // a 15-bit port address
constexpr int kMinSacnUniverse = 1;
constexpr int kMaxSacnUniverse = 63999;
// A FlaschenTaschen image travels in one datagram: its header and 3 bytes a pixel must fit.
constexpr int kMaxFtPixels = (65507 - 64) / 3;
// The widest and highest panel, and the furthest offset.
constexpr int kMaxPanelSide = 4096;

struct Scheme {
    std::string_view name;
    Protocol protocol;
};
constexpr Scheme kSchemes[] = {
    {"ddp", Protocol::Ddp},   {"artnet", Protocol::ArtNet},      {"sacn", Protocol::Sacn},
    {"wled", Protocol::Wled}, {"ft", Protocol::FlaschenTaschen},
};

struct Named {
    std::string_view name;
    int value;
};
constexpr Named kLayouts[] = {
    {"row-major", int(Layout::RowMajor)},
    {"column-major", int(Layout::ColumnMajor)},
    {"serpentine-rows", int(Layout::SerpentineRows)},
    {"serpentine-columns", int(Layout::SerpentineColumns)},
};
constexpr Named kFlips[] = {
    {"none", int(Flip::None)},
    {"horizontal", int(Flip::Horizontal)},
    {"vertical", int(Flip::Vertical)},
};

std::optional<int> parseInt(std::string_view text) {
    int value = 0;
    if (text.empty() || text.size() > 9)
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<double> parseDecimal(std::string_view text) {
    // Digits with at most one point: no exponents, signs or spaces.
    if (text.empty() || text.size() > 12 || std::count(text.begin(), text.end(), '.') > 1 ||
        !std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
        return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// "AxB" (panel) or "A,B" (offset).
std::optional<std::pair<int, int>> parsePair(std::string_view text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto a = parseInt(text.substr(0, at));
    const auto b = parseInt(text.substr(at + 1));
    if (!a || !b)
        return std::nullopt;
    return std::pair{*a, *b};
}

bool validHostName(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

bool validIpv6(std::string_view host) {
    if (host.size() < 2 || host.size() > 45)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') ||
               c == ':' || c == '.';
    });
}

// The options each scheme takes besides the common ones.
std::vector<std::string_view> ownKeys(Protocol protocol) {
    switch (protocol) {
        case Protocol::Ddp:
            return {};
        case Protocol::ArtNet:
            return {"universe"};
        case Protocol::Sacn:
            return {"universe", "priority"};
        case Protocol::Wled:
            return {"timeout"};
        case Protocol::FlaschenTaschen:
            return {"x", "y", "z"};
    }
    return {};
}

constexpr std::string_view kCommonKeys[] = {"layout", "rotate", "flip",   "brightness",
                                            "gamma",  "panel",  "offset", "keep-last"};

}  // namespace

std::uint16_t defaultPort(Protocol protocol) {
    switch (protocol) {
        case Protocol::Ddp:
            return 4048;
        case Protocol::ArtNet:
            return 6454;
        case Protocol::Sacn:
            return 5568;
        case Protocol::Wled:
            return 21324;
        case Protocol::FlaschenTaschen:
            return 1337;
    }
    return 0;
}

const char* schemeName(Protocol protocol) {
    for (const Scheme& s : kSchemes)
        if (s.protocol == protocol)
            return s.name.data();
    return "";
}

std::chrono::milliseconds keepAliveInterval(const OutputConfig& config) {
    using std::chrono::milliseconds;
    switch (config.protocol) {
        case Protocol::ArtNet:
        case Protocol::Sacn:
            // Both recommend 800 ms to 1 s for data that does not change; E1.31 receivers give a
            // source up after 2.5 s.
            return milliseconds(800);
        case Protocol::Wled:
            // Twice within the time-out byte, so one lost packet is not yet a time-out.
            return milliseconds(std::min(1000, config.timeoutSeconds * 1000 / 2));
        case Protocol::Ddp:
        case Protocol::FlaschenTaschen:
            return milliseconds(1000);
    }
    return milliseconds(1000);
}

int panelPixels(const OutputConfig& config) {
    return config.panelWidth * config.panelHeight;
}

int universesNeeded(const OutputConfig& config) {
    return (panelPixels(config) + kPixelsPerUniverse - 1) / kPixelsPerUniverse;
}

std::optional<OutputConfig> parseOutputUrl(std::string_view url, std::string* error) {
    const std::string quoted = "\"" + std::string(url.substr(0, 200)) + "\"";
    auto fail = [&](const std::string& why) -> std::optional<OutputConfig> {
        *error = "--output " + quoted + ": " + why;
        return std::nullopt;
    };
    if (url.size() > 2000)
        return fail("too long");
    OutputConfig config;
    config.url = std::string(url);

    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return fail(
            "not a URL; write it as ddp://HOST, artnet://HOST, sacn://HOST, "
            "wled://HOST or ft://HOST");
    std::string scheme(url.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const auto known = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                    [&](const Scheme& s) { return s.name == scheme; });
    if (known == std::end(kSchemes))
        return fail("unknown protocol \"" + scheme.substr(0, 20) +
                    "\" (known: ddp, artnet, sacn, wled, ft)");
    config.protocol = known->protocol;
    config.port = defaultPort(config.protocol);

    std::string_view rest = url.substr(schemeEnd + 3);
    std::string_view query;
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos)
        return fail("a path is not used; give HOST[:PORT] only");
    if (rest.find('@') != std::string_view::npos)
        return fail("a user name is not used; give HOST[:PORT] only");

    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return fail("an IPv6 address wants its closing ]");
        config.host = std::string(rest.substr(1, close - 1));
        if (!validIpv6(config.host))
            return fail("\"" + config.host + "\" is not an IPv6 address");
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return fail("unexpected text after the address");
            portText = after.substr(1);
            if (portText.empty())
                return fail("the port is missing after ':'");
        }
    } else {
        const auto colon = rest.find(':');
        config.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty())
                return fail("the port is missing after ':'");
        }
        if (config.host.empty())
            return fail("no host; write it as " + scheme + "://HOST[:PORT]");
        if (!validHostName(config.host))
            return fail("\"" + config.host.substr(0, 60) + "\" is not a host name or address");
    }
    if (!portText.empty()) {
        const auto port = parseInt(portText);
        if (!port || *port < 1 || *port > 65535)
            return fail("port " + std::string(portText.substr(0, 20)) +
                        " is out of range (1-65535)");
        config.port = static_cast<std::uint16_t>(*port);
    }

    // Options.
    const auto own = ownKeys(config.protocol);
    std::set<std::string> seen;
    bool universeGiven = false;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        const std::string key(pair.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        const bool common =
            std::find(std::begin(kCommonKeys), std::end(kCommonKeys), key) != std::end(kCommonKeys);
        if (!common && std::find(own.begin(), own.end(), key) == own.end()) {
            std::string takes;
            for (auto k : kCommonKeys)
                takes += std::string(takes.empty() ? "" : ", ") + std::string(k);
            for (auto k : own)
                takes += ", " + std::string(k);
            return fail("unknown option \"" + key.substr(0, 30) + "\" (" + scheme + ":// takes " +
                        takes + ")");
        }
        if (!seen.insert(key).second)
            return fail("\"" + key + "\" is given twice");
        if (value.empty())
            return fail("\"" + key + "\" wants a value");
        const std::string shown = "\"" + std::string(value.substr(0, 30)) + "\"";

        if (key == "layout") {
            const auto it = std::find_if(std::begin(kLayouts), std::end(kLayouts),
                                         [&](const Named& n) { return n.name == value; });
            if (it == std::end(kLayouts))
                return fail("unknown layout " + shown +
                            " (row-major, column-major, serpentine-rows, serpentine-columns)");
            config.layout = Layout(it->value);
        } else if (key == "rotate") {
            const auto r = parseInt(value);
            if (!r || (*r != 0 && *r != 90 && *r != 180 && *r != 270))
                return fail("rotate wants 0, 90, 180 or 270, not " + shown);
            config.rotate = *r;
        } else if (key == "flip") {
            const auto it = std::find_if(std::begin(kFlips), std::end(kFlips),
                                         [&](const Named& n) { return n.name == value; });
            if (it == std::end(kFlips))
                return fail("flip wants none, horizontal or vertical, not " + shown);
            config.flip = Flip(it->value);
        } else if (key == "brightness") {
            const auto b = parseInt(value);
            if (!b || *b < 0 || *b > 100)
                return fail("brightness wants 0 to 100 (per cent), not " + shown);
            config.brightness = *b;
        } else if (key == "gamma") {
            const auto g = parseDecimal(value);
            if (!g || *g < 0.5 || *g > 4.0)
                return fail("gamma wants a number from 0.5 to 4, not " + shown);
            config.gamma = *g;
        } else if (key == "panel") {
            const auto p = parsePair(value, 'x');
            if (!p || p->first < 1 || p->second < 1 || p->first > kMaxPanelSide ||
                p->second > kMaxPanelSide || p->first * p->second > kMaxPanelPixels)
                return fail("panel wants WxH of at most " + std::to_string(kMaxPanelPixels) +
                            " LEDs, not " + shown);
            config.panelWidth = p->first;
            config.panelHeight = p->second;
        } else if (key == "offset") {
            const auto o = parsePair(value, ',');
            if (!o || o->first < 0 || o->second < 0 || o->first > kMaxPanelSide ||
                o->second > kMaxPanelSide)
                return fail("offset wants X,Y (from 0), not " + shown);
            config.offsetX = o->first;
            config.offsetY = o->second;
        } else if (key == "keep-last") {
            if (value != "true" && value != "false")
                return fail("keep-last wants true or false, not " + shown);
            config.keepLast = value == "true";
        } else if (key == "universe") {
            const auto u = parseInt(value);
            const int low = config.protocol == Protocol::Sacn ? kMinSacnUniverse : 0;
            const int high =
                config.protocol == Protocol::Sacn ? kMaxSacnUniverse : kMaxArtNetUniverse;
            if (!u || *u < low || *u > high)
                return fail("universe " + shown + " is out of range (" + std::to_string(low) + "-" +
                            std::to_string(high) + ")");
            config.universe = *u;
            universeGiven = true;
        } else if (key == "priority") {
            const auto p = parseInt(value);
            if (!p || *p < 0 || *p > 200)
                return fail("priority wants 0 to 200, not " + shown);
            config.priority = *p;
        } else if (key == "timeout") {
            const auto t = parseInt(value);
            if (!t || *t < 1 || *t > 254)
                return fail("timeout wants 1 to 254 (seconds), not " + shown);
            config.timeoutSeconds = *t;
        } else {  // x, y, z of ft
            const auto n = parseInt(value);
            const int high = key == "z" ? 15 : 4096;
            if (!n || *n < 0 || *n > high)
                return fail(key + " wants 0 to " + std::to_string(high) + ", not " + shown);
            (key == "x" ? config.ftX : key == "y" ? config.ftY : config.ftZ) = *n;
        }
    }
    if (config.protocol == Protocol::Sacn && !universeGiven)
        config.universe = kMinSacnUniverse;

    // The frame, turned, must lie on the panel. Without panel= the matrix is taken to be the
    // frame's own 40 x 16, so a turn or an offset alone asks for the size it needs.
    const bool turned = config.rotate == 90 || config.rotate == 270;
    const int frameWidth = turned ? compositor::kRows : compositor::kColumns;
    const int frameHeight = turned ? compositor::kColumns : compositor::kRows;
    const int needWidth = config.offsetX + frameWidth;
    const int needHeight = config.offsetY + frameHeight;
    const std::string needed = std::to_string(needWidth) + "x" + std::to_string(needHeight);
    const std::string frameAt = std::to_string(frameWidth) + "x" + std::to_string(frameHeight) +
                                " at " + std::to_string(config.offsetX) + "," +
                                std::to_string(config.offsetY);
    if (needWidth > kMaxPanelSide || needHeight > kMaxPanelSide ||
        needWidth * needHeight > kMaxPanelPixels)
        return fail("the frame (" + frameAt + ") needs a " + needed +
                    " panel, larger than any the display drives (at most " +
                    std::to_string(kMaxPanelPixels) + " LEDs)");
    if (needWidth > config.panelWidth || needHeight > config.panelHeight) {
        if (!seen.count("panel")) {
            std::string asks;
            if (turned)
                asks = "rotate=" + std::to_string(config.rotate);
            if (config.offsetX != 0 || config.offsetY != 0)
                asks += (asks.empty() ? "" : " with ") + std::string("offset=") +
                        std::to_string(config.offsetX) + "," + std::to_string(config.offsetY);
            return fail(asks + " needs the panel's size: add panel=" + needed);
        }
        // The panel given grown to the frame, and, when the frame fits on it at all, the
        // offsets that keep it there: either may be the mistake.
        std::string bigger = std::to_string(std::max(needWidth, config.panelWidth)) + "x" +
                             std::to_string(std::max(needHeight, config.panelHeight));
        if (std::max(needWidth, config.panelWidth) * std::max(needHeight, config.panelHeight) >
            kMaxPanelPixels)
            bigger = needed;
        std::string why = "the panel (" + std::to_string(config.panelWidth) + "x" +
                          std::to_string(config.panelHeight) + ") is smaller than the frame (" +
                          frameAt + "): give panel=" + bigger + " or larger";
        if ((config.offsetX != 0 || config.offsetY != 0) && config.panelWidth >= frameWidth &&
            config.panelHeight >= frameHeight)
            why += ", or an offset of at most " + std::to_string(config.panelWidth - frameWidth) +
                   "," + std::to_string(config.panelHeight - frameHeight);
        return fail(why);
    }
    if (config.protocol == Protocol::ArtNet &&
        config.universe + universesNeeded(config) - 1 > kMaxArtNetUniverse)
        return fail("universes " + std::to_string(config.universe) + " to " +
                    std::to_string(config.universe + universesNeeded(config) - 1) +
                    " are out of range (the last is " + std::to_string(kMaxArtNetUniverse) + ")");
    if (config.protocol == Protocol::Sacn &&
        config.universe + universesNeeded(config) - 1 > kMaxSacnUniverse)
        return fail("universes " + std::to_string(config.universe) + " to " +
                    std::to_string(config.universe + universesNeeded(config) - 1) +
                    " are out of range (the last is " + std::to_string(kMaxSacnUniverse) + ")");
    if (config.protocol == Protocol::FlaschenTaschen && panelPixels(config) > kMaxFtPixels)
        return fail("a FlaschenTaschen image of more than " + std::to_string(kMaxFtPixels) +
                    " pixels does not fit in one datagram");
    return config;
}

}  // namespace velmora::display::led

#include "display/led_pixel_map.h"

#include <cassert>
#include <cmath>

namespace velmora::display::led {

namespace {

using compositor::kColumns;
using compositor::kRows;

// The panel position of the LED with number `index` in the wiring's order.
void panelPosition(Layout layout, int width, int height, int index, int* x, int* y) {
    switch (layout) {
        case Layout::RowMajor:
            *y = index / width;
            *x = index % width;
            return;
        case Layout::SerpentineRows:
            *y = index / width;
            *x = *y % 2 == 0 ? index % width : width - 1 - index % width;
            return;
        case Layout::ColumnMajor:
            *x = index / height;
            *y = index % height;
            return;
        case Layout::SerpentineColumns:
            *x = index / height;
            *y = *x % 2 == 0 ? index % height : height - 1 - index % height;
            return;
    }
}

}  // namespace

PixelMap::PixelMap(const OutputConfig& config) {
    const bool turned = config.rotate == 90 || config.rotate == 270;
    const int shownWidth = turned ? kRows : kColumns;
    const int shownHeight = turned ? kColumns : kRows;
    assert(config.offsetX + shownWidth <= config.panelWidth);
    assert(config.offsetY + shownHeight <= config.panelHeight);

    const int count = config.panelWidth * config.panelHeight;
    m_source.assign(static_cast<std::size_t>(count), -1);
    for (int index = 0; index < count; ++index) {
        int px = 0;
        int py = 0;
        panelPosition(config.layout, config.panelWidth, config.panelHeight, index, &px, &py);
        // Back from the panel to the frame as shown (turned and mirrored)...
        int u = px - config.offsetX;
        int v = py - config.offsetY;
        if (u < 0 || v < 0 || u >= shownWidth || v >= shownHeight)
            continue;
        if (config.flip == Flip::Horizontal)
            u = shownWidth - 1 - u;
        if (config.flip == Flip::Vertical)
            v = shownHeight - 1 - v;
        // ... and undo the clockwise turn.
        int column = u;
        int row = v;
        switch (config.rotate) {
            case 90:
                column = v;
                row = kRows - 1 - u;
                break;
            case 180:
                column = kColumns - 1 - u;
                row = kRows - 1 - v;
                break;
            case 270:
                column = kColumns - 1 - v;
                row = u;
                break;
            default:
                break;
        }
        m_source[static_cast<std::size_t>(index)] = row * kColumns + column;
    }

    for (int level = 0; level < 256; ++level) {
        const double linear = std::pow(level / 255.0, config.gamma);
        m_level[static_cast<std::size_t>(level)] =
            static_cast<std::uint8_t>(std::lround(linear * 255.0 * config.brightness / 100.0));
    }
}

std::vector<std::uint8_t> PixelMap::apply(const compositor::Frame& frame) const {
    std::vector<std::uint8_t> out(m_source.size() * 3, 0);
    std::uint8_t* p = out.data();
    for (const std::int32_t source : m_source) {
        if (source >= 0) {
            const RGB8 dot = frame.dots[static_cast<std::size_t>(source)];
            p[0] = m_level[dot.r];
            p[1] = m_level[dot.g];
            p[2] = m_level[dot.b];
        }
        p += 3;
    }
    return out;
}

}  // namespace velmora::display::led

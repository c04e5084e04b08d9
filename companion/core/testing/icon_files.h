#pragma once
// Picture files for tests of the person's icons: GIFs written by hand, since Qt reads GIFs but
// does not write them.

#include <QByteArray>
#include <cstdint>
#include <vector>

#include "kit/wallpaper/wallpaper_image.h"

namespace velmora::testing {

struct GifFrame {
    std::vector<std::uint8_t> pixels;  // palette indexes, row-major
    int delayCentiseconds = 10;
    bool transparentZero = false;  // index 0 is transparent
};

// A GIF89a of `width` x `height` with a 128-colour palette (index i is (2i, 255 - 2i, i)) and
// the frames given. The image data is LZW with 8-bit codes and a clear code every 100 pixels, so
// that the code size never grows and every code is one byte.
inline QByteArray gif(int width, int height, const std::vector<GifFrame>& frames) {
    QByteArray out("GIF89a");
    const auto u16 = [&](int v) {
        out.append(static_cast<char>(v & 0xFF));
        out.append(static_cast<char>((v >> 8) & 0xFF));
    };
    u16(width);
    u16(height);
    out.append(static_cast<char>(0xF6));  // global table of 2^(6+1) colours
    out.append('\0');
    out.append('\0');
    for (int i = 0; i < 128; ++i) {
        out.append(static_cast<char>(2 * i));
        out.append(static_cast<char>(255 - 2 * i));
        out.append(static_cast<char>(i));
    }
    for (const GifFrame& frame : frames) {
        out.append("\x21\xF9\x04", 3);
        out.append(static_cast<char>(frame.transparentZero ? 0x01 : 0x00));
        u16(frame.delayCentiseconds);
        out.append('\0');  // the transparent index
        out.append('\0');  // the extension's end
        out.append('\x2C');
        u16(0);
        u16(0);
        u16(width);
        u16(height);
        out.append('\0');
        out.append('\x07');  // LZW minimum code size: clear 128, end 129, codes of 8 bits
        QByteArray codes;
        for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
            if (i % 100 == 0)
                codes.append(static_cast<char>(128));
            codes.append(static_cast<char>(frame.pixels[i] & 0x7F));
        }
        codes.append(static_cast<char>(129));
        for (qsizetype at = 0; at < codes.size(); at += 255) {
            const QByteArray block = codes.mid(at, 255);
            out.append(static_cast<char>(block.size()));
            out.append(block);
        }
        out.append('\0');
    }
    out.append('\x3B');
    return out;
}

inline GifFrame gifFrame(std::uint8_t index, int delayCentiseconds, int side = 8) {
    return GifFrame{std::vector<std::uint8_t>(static_cast<std::size_t>(side * side), index),
                    delayCentiseconds};
}

inline RGB8 gifPaletteColour(int i) {
    return RGB8{static_cast<std::uint8_t>(2 * i), static_cast<std::uint8_t>(255 - 2 * i),
                static_cast<std::uint8_t>(i)};
}

}  // namespace velmora::testing

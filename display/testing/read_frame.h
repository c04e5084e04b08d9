#pragma once
// The frame a display wrote with --frame-out, read back for the end-to-end tests.

#include <QFile>
#include <QString>
#include <optional>
#include <span>

#include "kit/compositor/compositor.h"

namespace velmora::display::testing {

// Absent while the file is missing or is not a whole 40 x 16 PNG.
inline std::optional<compositor::Frame> readFrame(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray png = f.readAll();
    return compositor::decodePng(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                      static_cast<std::size_t>(png.size())));
}

}  // namespace velmora::display::testing

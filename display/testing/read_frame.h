#pragma once
// What a display wrote for the end-to-end tests to read back: its frame (--frame-out) and its
// identifier.

#include <QFile>
#include <QString>
#include <QTest>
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

// The display's own identifier, kept in its folder once it has made one; empty if none came
// within the time.
inline QString waitForDeviceId(const QString& configDir, int milliseconds = 15000) {
    QString id;
    (void)QTest::qWaitFor(
        [&] {
            QFile f(configDir + QStringLiteral("/device-id"));
            if (f.open(QIODevice::ReadOnly))
                id = QString::fromUtf8(f.readAll()).trimmed();
            return !id.isEmpty();
        },
        milliseconds);
    return id;
}

}  // namespace velmora::display::testing

#include "companion/core/icon_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora {

namespace {

// What a GIF says of a frame's delay, in milliseconds, made an icon's: GIFs that say 0 or 10 ms
// mean "as fast as the viewer likes", which viewers take as 100 ms; the longest is held to the
// longest an icon keeps.
int iconDelay(int gifDelayMs) {
    if (gifDelayMs < kMinIconDelayMs)
        return 100;
    return std::min(gifDelayMs, kMaxIconDelayMs);
}

std::string named(const QString& shownAs, const char* rest) {
    return shownAs.toStdString() + rest;
}

}  // namespace

Result<IconImage, std::string> decodeIconPicture(const QByteArray& bytes, const QString& shownAs) {
    if (bytes.size() > kMaxIconFileBytes)
        return unexpected(named(shownAs, " is larger than 1 MiB; an icon file is at most 1 MiB."));
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return unexpected(named(shownAs, " cannot be read."));
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    // Eight by eight dots, 32 times over, need a few kilobytes; a header that lies about its size
    // is stopped before it allocates more.
    reader.setAllocationLimit(1);
    const QByteArray format = reader.format();
    if (format != "png" && format != "gif")
        return unexpected(named(shownAs, " is not a PNG or GIF picture."));
    const QSize size = reader.size();
    if (!size.isValid())
        return unexpected(named(shownAs, " is not a PNG or GIF picture."));
    if (size != QSize(kIconSide, kIconSide))
        return unexpected(shownAs.toStdString() + " is " + std::to_string(size.width()) + " x " +
                          std::to_string(size.height()) + "; an icon must be 8 x 8 dots.");
    const int count = std::max(1, reader.imageCount());
    if (static_cast<std::size_t>(count) > kMaxIconFrames)
        return unexpected(shownAs.toStdString() + " has " + std::to_string(count) +
                          " frames; at most " + std::to_string(kMaxIconFrames) + ".");

    IconImage icon;
    for (int i = 0; i < count; ++i) {
        QImage frame;
        if (!reader.read(&frame)) {
            if (i > 0 && format == "gif")
                break;  // a frame count read ahead of frames that are not there
            return unexpected(named(shownAs, " cannot be decoded: ") +
                              reader.errorString().toStdString() + ".");
        }
        if (frame.size() != QSize(kIconSide, kIconSide))
            return unexpected(shownAs.toStdString() + " has a frame of " +
                              std::to_string(frame.width()) + " x " +
                              std::to_string(frame.height()) + "; an icon must be 8 x 8 dots.");
        frame.convertTo(QImage::Format_ARGB32);
        IconImage::Still still;
        still.delayMs = count > 1 ? iconDelay(reader.nextImageDelay()) : 100;
        for (int y = 0; y < kIconSide; ++y) {
            for (int x = 0; x < kIconSide; ++x) {
                const QRgb pixel = frame.pixel(x, y);
                if (qAlpha(pixel) < 128)
                    continue;
                still.dots[static_cast<std::size_t>(y * kIconSide + x)] =
                    RGB8{static_cast<std::uint8_t>(qRed(pixel)),
                         static_cast<std::uint8_t>(qGreen(pixel)),
                         static_cast<std::uint8_t>(qBlue(pixel))};
            }
        }
        icon.frames.push_back(still);
    }
    return icon;
}

Result<QByteArray, SmallFileError> readSmallFile(const QString& path, qint64 maxBytes) {
    using Kind = SmallFileError::Kind;
    const auto failed = [](Kind kind, std::string reason) {
        return unexpected(SmallFileError{kind, std::move(reason)});
    };
    const auto unreadable = [&](int error) {
        return failed(Kind::Unreadable, std::string("cannot be read: ") + std::strerror(error));
    };
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking, so that a FIFO in the file's place does not hang the open; the checks are
    // made on what was opened.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return failed(Kind::Missing, "does not exist");
        return unreadable(error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return unreadable(errno);
    if (!S_ISREG(info.st_mode))
        return failed(Kind::NotAFile, "is not a file");
    const std::string tooLarge =
        "is larger than " + (maxBytes % (1024 * 1024) == 0 ? std::to_string(maxBytes >> 20) + " MiB"
                                                           : std::to_string(maxBytes) + " bytes");
    if (info.st_size > maxBytes)
        return failed(Kind::TooLarge, tooLarge);
    // To the end or one byte past the bound, whichever comes first: a file that grows while it
    // is read is refused like a large one.
    QByteArray bytes;
    bytes.resize(maxBytes + 1);
    qint64 have = 0;
    while (have < bytes.size()) {
        const ssize_t n =
            ::read(fd, bytes.data() + have, static_cast<std::size_t>(bytes.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unreadable(errno);
        if (n == 0)
            break;
        have += n;
    }
    if (have > maxBytes)
        return failed(Kind::TooLarge, tooLarge);
    bytes.resize(have);
    return bytes;
}

Result<IconImage, std::string> loadIconFile(const QString& path, const QString& shownAs) {
    auto bytes = readSmallFile(path, kMaxIconFileBytes);
    if (!bytes) {
        if (bytes.error().kind == SmallFileError::Kind::TooLarge)
            return unexpected(
                named(shownAs, " is larger than 1 MiB; an icon file is at most 1 MiB."));
        return unexpected(shownAs.toStdString() + " " + bytes.error().reason + ".");
    }
    return decodeIconPicture(*bytes, shownAs);
}

Result<IconImage, std::string> loadIconFile(const QString& path) {
    return loadIconFile(path, path);
}

}  // namespace velmora

#pragma once
// A picture file made into one of the person's icons: an 8 x 8 PNG, or an animated GIF of up to
// kMaxIconFrames frames of 8 x 8, each frame with its own delay. A dot whose alpha is below 128
// is not drawn; the rest are drawn opaque. The file is read only when it is a regular file of at
// most kMaxIconFileBytes (so a folder, a FIFO or a device can neither hang nor run away), its
// size and frame count are read from its header before any frame is decoded, and the decoder may
// allocate no more than an icon needs.
// Thread: any (Qt's image readers, no GUI objects); keeps no state.
// Failure: a sentence that names the file as given and what is wrong with it:
//   "big.png is 16 x 16; an icon must be 8 x 8 dots."
//   "spin.gif has 40 frames; at most 32."
//   "photo.png is larger than 1 MiB; an icon file is at most 1 MiB."
//   "notes.txt is not a PNG or GIF picture."

#include <QByteArray>
#include <QString>
#include <string>

#include "kit/model/icon_image.h"
#include "kit/model/result.h"

namespace velmora {

// Far above any 8 x 8 picture of 32 frames (a few kilobytes); nothing bigger is read.
inline constexpr qint64 kMaxIconFileBytes = 1024 * 1024;

// `shownAs` names the file in the sentences (the path as the person typed it).
Result<IconImage, std::string> loadIconFile(const QString& path, const QString& shownAs);
Result<IconImage, std::string> loadIconFile(const QString& path);
// The same for the file's bytes.
Result<IconImage, std::string> decodeIconPicture(const QByteArray& bytes, const QString& shownAs);

// The whole of a regular file of at most maxBytes, opened without blocking (a FIFO or device in
// its place is refused, not waited on). Failure: why, to follow the file's name ("does not
// exist", "is not a file", "is larger than 1 MiB", "cannot be read: Permission denied").
struct SmallFileError {
    enum class Kind { Missing, NotAFile, TooLarge, Unreadable };
    Kind kind = Kind::Unreadable;
    std::string reason;
};
Result<QByteArray, SmallFileError> readSmallFile(const QString& path, qint64 maxBytes);

}  // namespace velmora

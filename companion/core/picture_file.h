#pragma once
// A picture file named by the user (the panel's chooser, a drop) or an agent (set_wallpaper):
// read only when it is a regular file of at most kMaxPictureFileBytes that can be opened, so a
// folder, a FIFO or a device (/dev/zero) can neither hang nor run away; then converted as the
// decoder reads it, never held whole, at the companion's picture size.
// Thread: any; keeps no state. It may take a second or so for a large photograph.
// Failure: a value, Unreadable or NotAPicture.

#include <QString>
#include <QStringList>

#include "kit/model/result.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora {

// Larger than any picture file anyone picks; nothing bigger is read.
inline constexpr qint64 kMaxPictureFileBytes = 64 * 1024 * 1024;

enum class PictureFileError {
    Unreadable,   // missing, not a regular file, too large, or not opened
    NotAPicture,  // read, but no decoder makes a picture of it
};

Result<WallpaperImage, PictureFileError> loadPictureFile(const QString& path, bool fill);

// "*.png", "*.jpg", …: the file names the decoder reads, for a file chooser's filter.
QStringList pictureFilePatterns();

}  // namespace velmora

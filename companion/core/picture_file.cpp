#include "companion/core/picture_file.h"

#include <QFile>
#include <QFileInfo>

#include "companion/core/companion.h"
#include "kit/wallpaper/picture_formats.h"

namespace velmora {

Result<WallpaperImage, PictureFileError> loadPictureFile(const QString& path, bool fill) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxPictureFileBytes)
        return unexpected(PictureFileError::Unreadable);
    if (QFile file(path); !file.open(QIODevice::ReadOnly))
        return unexpected(PictureFileError::Unreadable);
    auto image = WallpaperImage::decodeFile(QFile::encodeName(path).toStdString(), fill,
                                            Companion::kMaxPictureSide);
    if (!image)
        return unexpected(PictureFileError::NotAPicture);
    return std::move(*image);
}

QStringList pictureFilePatterns() {
    QStringList patterns;
    for (const std::string& suffix : readablePictureSuffixes())
        patterns << QStringLiteral("*") + QString::fromStdString(suffix);
    return patterns;
}

}  // namespace velmora

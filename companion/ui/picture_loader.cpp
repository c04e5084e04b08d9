#include "companion/ui/picture_loader.h"

#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

namespace velmora::ui {

PictureLoader::PictureLoader(QObject* parent) : QObject(parent) {
    connect(&m_watcher, &QFutureWatcher<std::optional<WallpaperImage>>::finished, this, [this] {
        const auto result = m_watcher.future().result();
        m_busy = false;
        Q_EMIT busyChanged(false);
        Q_EMIT finished(result);
    });
}

PictureLoader::~PictureLoader() {
    // The work holds no reference to this object; waiting here only keeps a conversion from
    // outliving the process' Qt objects.
    m_watcher.disconnect();
    m_watcher.waitForFinished();
}

bool PictureLoader::start(const QString& path) {
    if (m_busy)
        return false;
    m_busy = true;
    Q_EMIT busyChanged(true);
    m_watcher.setFuture(QtConcurrent::run([path] { return load(path); }));
    return true;
}

std::optional<WallpaperImage> PictureLoader::load(const QString& path) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > kMaxFileBytes)
        return std::nullopt;
    return WallpaperImage::decodeFile(QFile::encodeName(path).toStdString(), true,
                                      Companion::kMaxPictureSide);
}

}  // namespace velmora::ui

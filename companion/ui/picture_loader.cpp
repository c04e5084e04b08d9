#include "companion/ui/picture_loader.h"

#include <QtConcurrent/QtConcurrentRun>

#include "companion/core/picture_file.h"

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
    auto picture = loadPictureFile(path, true);
    if (!picture)
        return std::nullopt;
    return std::move(*picture);
}

}  // namespace velmora::ui

#pragma once
// Reads and converts one picture file off the main thread, so that the panel stays responsive
// for the second or so a large photograph takes. One conversion at a time: start() refuses a
// second file while one is under way. The result arrives on the main thread through finished();
// a loader destroyed before then drops the result.
// Owns: the running conversion's future.
// Thread: main (GUI) only; the work itself runs on Qt's global thread pool.
// Failure: finished() carries no picture for an unreadable file, a file over kMaxPictureFileBytes
// or bytes that are no picture.

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <optional>

#include "companion/core/companion.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora::ui {

class PictureLoader final : public QObject {
    Q_OBJECT

  public:
    explicit PictureLoader(QObject* parent = nullptr);
    ~PictureLoader() override;

    // Starts converting `path` with fill true; false (and nothing started) while busy.
    bool start(const QString& path);
    bool busy() const { return m_busy; }

    // The work start() runs: loadPictureFile() with fill.
    static std::optional<WallpaperImage> load(const QString& path);

  Q_SIGNALS:
    void busyChanged(bool busy);
    void finished(const std::optional<WallpaperImage>& picture);

  private:
    QFutureWatcher<std::optional<WallpaperImage>> m_watcher;
    bool m_busy = false;
};

}  // namespace velmora::ui

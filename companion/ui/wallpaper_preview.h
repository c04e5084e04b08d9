#pragma once
// The small picture of the display's 40 x 16 dots that the panel shows: each dot one sampled
// colour of the current picture (WallpaperImage::sample), a grey dot where the picture does not
// reach, a placeholder symbol when there is no picture, and a border that lights up in the
// accent colour while a file is dragged over it. It also takes file drops: it reports the
// dropped file and leaves what happens to it to the panel.
// Owns: nothing but a copy of the picture it shows.
// Thread: main (GUI) only.

#include <QString>
#include <QWidget>
#include <optional>

#include "kit/wallpaper/wallpaper_image.h"

namespace velmora::ui {

class WallpaperPreview final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kColumns = 40;
    static constexpr int kRows = 16;

    explicit WallpaperPreview(QWidget* parent = nullptr);

    void setImage(const std::optional<WallpaperImage>& image);
    const std::optional<WallpaperImage>& image() const { return m_image; }
    void setDropTargeted(bool targeted);
    bool dropTargeted() const { return m_dropTargeted; }

    // Draws the preview into `frame` (points) with `palette`'s secondary and accent colours.
    static void paint(QPainter& painter, const QRectF& frame,
                      const std::optional<WallpaperImage>& image, bool dropTargeted,
                      const QPalette& palette);
    // The dot grid of a drawing surface of `size`: the cell size and the grid's origin.
    struct Grid {
        double cell;
        QPointF origin;
    };
    static Grid grid(const QSizeF& surface);

    QSize sizeHint() const override { return {120, 48}; }

  Q_SIGNALS:
    // A drop of one or more URLs: the first local file among them, or an empty string when
    // there is none (the drop was refused).
    void fileDropped(const QString& path);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    std::optional<WallpaperImage> m_image;
    bool m_dropTargeted = false;
};

}  // namespace velmora::ui

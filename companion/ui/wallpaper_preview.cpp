#include "companion/ui/wallpaper_preview.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>

#include "companion/ui/ui_style.h"

namespace velmora::ui {

namespace {

constexpr double kCornerRadius = 6;
constexpr double kSurfaceInset = 3;
constexpr double kDotInset = 0.13;  // of a cell, on each side
constexpr double kBackgroundWhite = 0.06;
constexpr double kEmptyDotWhite = 0.12;

QColor grey(double white) {
    const int v = qRound(white * 255);
    return QColor(v, v, v);
}

}  // namespace

WallpaperPreview::WallpaperPreview(QWidget* parent) : QWidget(parent) {
    setAcceptDrops(true);
    setFixedSize(120, 48);
    setAttribute(Qt::WA_TranslucentBackground);
}

void WallpaperPreview::setImage(const std::optional<WallpaperImage>& image) {
    if (image == m_image)
        return;
    m_image = image;
    update();
}

void WallpaperPreview::setDropTargeted(bool targeted) {
    if (targeted == m_dropTargeted)
        return;
    m_dropTargeted = targeted;
    update();
}

WallpaperPreview::Grid WallpaperPreview::grid(const QSizeF& surface) {
    const double cell = std::min(surface.width() / kColumns, surface.height() * 0.0625);
    return {cell, QPointF((surface.width() - kColumns * cell) * 0.5,
                          (surface.height() - kRows * cell) * 0.5)};
}

void WallpaperPreview::paint(QPainter& painter, const QRectF& frame,
                             const std::optional<WallpaperImage>& image, bool dropTargeted,
                             const QPalette& palette) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(frame, kCornerRadius, kCornerRadius);
    painter.fillPath(shape, grey(kBackgroundWhite));

    if (!image) {
        const QIcon icon = symbol(Symbol::Photo, secondaryColor(palette));
        const int side = 20;
        const QRect target(int(frame.center().x() - side / 2.0),
                           int(frame.center().y() - side / 2.0), side, side);
        icon.paint(&painter, target);
    } else {
        const QRectF surface =
            frame.adjusted(kSurfaceInset, kSurfaceInset, -kSurfaceInset, -kSurfaceInset);
        const Grid g = grid(surface.size());
        const auto dots = image->sample(kColumns, kRows);
        painter.setPen(Qt::NoPen);
        for (int k = 0; k < kColumns * kRows; ++k) {
            const int column = k % kColumns;
            const int row = k / kColumns;
            QRectF square(surface.left() + g.origin.x() + column * g.cell,
                          surface.top() + g.origin.y() + row * g.cell, g.cell, g.cell);
            const double inset = kDotInset * g.cell;
            square.adjust(inset, inset, -inset, -inset);
            const bool lit = std::size_t(k) < dots.size() && dots[std::size_t(k)].has_value();
            painter.setBrush(lit ? QColor(dots[std::size_t(k)]->r, dots[std::size_t(k)]->g,
                                          dots[std::size_t(k)]->b)
                                 : grey(kEmptyDotWhite));
            painter.drawEllipse(square);
        }
    }

    // The border is stroked along the inside of the edge.
    const double width = dropTargeted ? 2 : 1;
    QColor color = dropTargeted ? accentColor(palette) : secondaryColor(palette);
    if (!dropTargeted)
        color.setAlphaF(0.3f);
    painter.setPen(QPen(color, width));
    painter.setBrush(Qt::NoBrush);
    const double half = width / 2;
    painter.drawRoundedRect(frame.adjusted(half, half, -half, -half), kCornerRadius - half,
                            kCornerRadius - half);
    painter.restore();
}

void WallpaperPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint(painter, QRectF(rect()), m_image, m_dropTargeted, palette());
}

void WallpaperPreview::dragEnterEvent(QDragEnterEvent* event) {
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    setDropTargeted(true);
}

void WallpaperPreview::dragLeaveEvent(QDragLeaveEvent*) {
    setDropTargeted(false);
}

void WallpaperPreview::dropEvent(QDropEvent* event) {
    setDropTargeted(false);
    QString path;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile()) {
            path = url.toLocalFile();
            break;
        }
    }
    if (path.isEmpty()) {
        event->ignore();
    } else {
        event->acceptProposedAction();
    }
    Q_EMIT fileDropped(path);
}

}  // namespace velmora::ui

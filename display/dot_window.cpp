#include "display/dot_window.h"

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "display/display_controller.h"
#include "display/screen_saver.h"

namespace velmora::display {

namespace {

using compositor::kColumns;
using compositor::kRows;

// An unlit dot: dim enough to read as off, bright enough to show the grid.
constexpr RGB8 kUnlit{28, 28, 28};
// A dot's diameter as a share of its cell.
constexpr qreal kDotShare = 0.82;
// Unchanged dots between two changed ones in a row that are repainted rather than split on.
constexpr int kJoinGap = 4;

}  // namespace

DotWindow::DotWindow(DisplayController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_screenSaver(new ScreenSaverInhibitor(this)) {
    setWindowTitle(QStringLiteral("Velmora Display"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setMinimumSize(kColumns, kRows);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    m_cursorTimer.setSingleShot(true);
    m_cursorTimer.setInterval(kCursorHideMilliseconds);
    connect(&m_cursorTimer, &QTimer::timeout, this, [this] {
        if (!isFullScreen())
            return;
        setCursor(Qt::BlankCursor);
        m_cursorHidden = true;
    });
    m_tapTimer.setSingleShot(true);
    connect(&m_tapTimer, &QTimer::timeout, this, [this] {
        if (const auto tap = std::exchange(m_pendingTap, std::nullopt))
            perform(*tap);
    });

    connect(&m_controller, &DisplayController::frameChanged, this, [this] { updateChangedDots(); });
    connect(&m_controller, &DisplayController::askingChanged, this, [this] { update(); });
    connect(&m_controller, &DisplayController::connectedChanged, this,
            [this] { updateKioskState(); });
}

DotWindow::~DotWindow() = default;

QRectF DotWindow::panelRect() const {
    const qreal ratio = devicePixelRatioF();
    const qreal w = width() * ratio;
    const qreal h = height() * ratio;
    // Whole device pixels per dot when there is room, so that every dot is the same.
    qreal cell = std::min(w / kColumns, h / kRows);
    if (cell >= 4)
        cell = std::floor(cell);
    const qreal pw = cell * kColumns;
    const qreal ph = cell * kRows;
    const qreal x = std::floor((w - pw) / 2);
    const qreal y = std::floor((h - ph) / 2);
    return QRectF(x / ratio, y / ratio, pw / ratio, ph / ratio);
}

void DotWindow::updateChangedDots() {
    // Only the dots that changed are drawn again and sent to the screen: a scene moves a
    // fraction of them, and the window's area is most of a frame's cost.
    if (panelRect() != m_dotsRect || devicePixelRatioF() != m_dotsRatio) {
        rebuildDots();
        update();
        return;
    }
    const compositor::Frame& frame = m_controller.frame();
    QRegion dirty;
    for (int r = 0; r < kRows; ++r) {
        QRect run;
        for (int c = 0; c < kColumns; ++c) {
            const RGB8 colour = frame.at(c, r);
            if (colour == m_shown.at(c, r))
                continue;
            const QRect area = drawDot(c, r, colour);
            // Changed dots close together in a row go out as one rectangle: each rectangle is
            // a request to the display server, and copying a few unchanged dots costs less.
            if (!run.isNull() && area.left() <= run.right() + 1 + kJoinGap * area.width()) {
                run = run.united(area);
            } else {
                if (!run.isNull())
                    dirty += run;
                run = area;
            }
        }
        if (!run.isNull())
            dirty += run;
    }
    m_shown = frame;
    // Painted at once: this runs on the frame's own tick, and a posted update would cost the
    // event loop another turn per frame.
    if (!dirty.isEmpty())
        repaint(dirty);
}

const DotWindow::Coverage& DotWindow::coverage(int width, int height) {
    Coverage& table = m_coverage[{width, height}];
    if (!table.rows.empty())
        return table;
    // The disc's share of each pixel, from 8 x 8 samples per pixel.
    constexpr int kSamples = 8;
    const double radius = std::min(width, height) * kDotShare / 2;
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    table.share.resize(std::size_t(width) * std::size_t(height));
    table.rows.resize(std::size_t(height));
    for (int y = 0; y < height; ++y) {
        std::uint16_t* line = table.share.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            int inside = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double dx = x + (sx + 0.5) / kSamples - cx;
                    const double dy = y + (sy + 0.5) / kSamples - cy;
                    inside += dx * dx + dy * dy <= radius * radius;
                }
            }
            line[x] = std::uint16_t(inside * 256 / (kSamples * kSamples));
        }
        // A disc's row is one run: partly covered pixels at its ends, whole ones between.
        Coverage::Row& row = table.rows[std::size_t(y)];
        row.begin = 0;
        while (row.begin < width && line[row.begin] == 0)
            ++row.begin;
        row.end = width;
        while (row.end > row.begin && line[row.end - 1] == 0)
            --row.end;
        row.fullBegin = row.begin;
        while (row.fullBegin < row.end && line[row.fullBegin] < 256)
            ++row.fullBegin;
        row.fullEnd = row.end;
        while (row.fullEnd > row.fullBegin && line[row.fullEnd - 1] < 256)
            --row.fullEnd;
    }
    return table;
}

QRect DotWindow::drawDot(int column, int row, RGB8 colour) {
    // Dot edges in device pixels; with whole pixels per dot every dot is the same size.
    const double cellX = m_dots.width() / double(kColumns);
    const double cellY = m_dots.height() / double(kRows);
    const int x0 = int(std::lround(column * cellX));
    const int x1 = int(std::lround((column + 1) * cellX));
    const int y0 = int(std::lround(row * cellY));
    const int y1 = int(std::lround((row + 1) * cellY));
    if (x1 <= x0 || y1 <= y0)
        return {};
    const Coverage& cover = coverage(x1 - x0, y1 - y0);
    // A dot lit very dimly must not look darker than an unlit one.
    const std::uint32_t red = std::max(colour.r, kUnlit.r);
    const std::uint32_t green = std::max(colour.g, kUnlit.g);
    const std::uint32_t blue = std::max(colour.b, kUnlit.b);
    const auto shaded = [&](std::uint32_t share) {
        return 0xff000000u | ((red * share) >> 8) << 16 | ((green * share) >> 8) << 8 |
               ((blue * share) >> 8);
    };
    const std::uint32_t whole = shaded(256);
    // Pixels outside the disc stay black from when the image was made.
    std::uint8_t* bits = m_dots.bits();
    const auto stride = std::size_t(m_dots.bytesPerLine());
    const auto width = std::size_t(x1 - x0);
    for (int y = y0; y < y1; ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(bits + std::size_t(y) * stride) + x0;
        const std::uint16_t* share = cover.share.data() + std::size_t(y - y0) * width;
        const Coverage::Row& span = cover.rows[std::size_t(y - y0)];
        for (int x = span.begin; x < span.fullBegin; ++x)
            line[x] = shaded(share[x]);
        std::fill(line + span.fullBegin, line + span.fullEnd, whole);
        for (int x = span.fullEnd; x < span.end; ++x)
            line[x] = shaded(share[x]);
    }
    const qreal ratio = m_dotsRatio;
    return QRectF(m_dotsRect.left() + x0 / ratio, m_dotsRect.top() + y0 / ratio, (x1 - x0) / ratio,
                  (y1 - y0) / ratio)
        .toAlignedRect();
}

void DotWindow::rebuildDots() {
    const QRectF panel = panelRect();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels(qRound(panel.width() * ratio), qRound(panel.height() * ratio));
    m_dots = QImage(pixels.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    m_dots.fill(Qt::black);
    m_dots.setDevicePixelRatio(ratio);
    m_dotsRect = panel;
    m_dotsRatio = ratio;
    m_coverage.clear();
    m_shown = m_controller.frame();
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c)
            drawDot(c, r, m_shown.at(c, r));
    }
}

void DotWindow::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    if (panelRect() != m_dotsRect || devicePixelRatioF() != m_dotsRatio)
        rebuildDots();
    // Black around the panel, then the dots as they are: a plain copy, no scaling or blending.
    // Clipped to one rectangle at a time, as the copy is a straight blit only within one.
    const QRegion around = QRegion(rect()) - m_dotsRect.toAlignedRect();
    for (const QRect& area : around.intersected(event->region()))
        p.fillRect(area, Qt::black);
    for (const QRect& area : event->region()) {
        p.setClipRect(area);
        p.drawImage(m_dotsRect.topLeft(), m_dots);
    }
    p.setClipping(false);

    if (m_controller.isAsking()) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setPixelSize(std::max(12, height() / 16));
        p.setFont(font);
        const int line = QFontMetrics(font).height() + 8;
        const QRect bar(0, height() - line, width(), line);
        p.fillRect(bar, QColor(20, 20, 20, 230));
        p.setPen(QColor(230, 230, 230));
        const QString shown = QStringLiteral("Ask: ") + m_controller.question() + QChar(0x2581);
        p.drawText(bar.adjusted(10, 0, -10, 0), Qt::AlignVCenter | Qt::AlignRight,
                   QFontMetrics(font).elidedText(shown, Qt::ElideLeft, bar.width() - 20));
    }
    if (m_helpShown) {
        p.fillRect(rect(), QColor(0, 0, 0, 215));
        p.setFont(m_help.font);
        p.setPen(QColor(235, 235, 235));
        const QFontMetrics metrics(m_help.font);
        int y = m_help.top + metrics.ascent();
        for (const QString& line : m_help.lines) {
            p.drawText(m_help.left, y, line);
            y += metrics.lineSpacing();
        }
    }
}

void DotWindow::layoutHelp() {
    // Worked out when the table opens or the window changes size, not at every frame drawn
    // under it.
    const QString code = m_controller.verificationCode();
    const QString host = m_controller.codeHost();
    m_help.lines =
        (inputTableText() + QStringLiteral("\n  This display's code: ") +
         (code.isEmpty() ? QStringLiteral("none yet") : code) +
         (host.isEmpty() ? QString() : QStringLiteral(" (for ") + host + QLatin1Char(')')))
            .split(QLatin1Char('\n'));
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    // The largest size at which the table fits, columns aligned.
    int widest = 0;
    for (int size = 22; size >= 6; --size) {
        font.setPixelSize(size);
        const QFontMetrics metrics(font);
        widest = 0;
        for (const QString& line : m_help.lines)
            widest = std::max(widest, metrics.horizontalAdvance(line));
        if (widest <= width() - 16 && metrics.lineSpacing() * m_help.lines.size() <= height() - 16)
            break;
    }
    m_help.font = font;
    const QFontMetrics metrics(font);
    m_help.left = std::max(8, (width() - widest) / 2);
    m_help.top = std::max(8, (height() - metrics.lineSpacing() * int(m_help.lines.size())) / 2);
}

void DotWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_helpShown)
        layoutHelp();
    update();
}

void DotWindow::perform(Action action) {
    switch (action) {
        case Action::ToggleFullScreen:
            if (isFullScreen()) {
                showNormal();
            } else {
                showFullScreen();
            }
            return;
        case Action::LeaveFullScreen:
            if (isFullScreen())
                showNormal();
            return;
        case Action::ShowHelp:
            m_helpShown = true;
            layoutHelp();
            update();
            return;
        case Action::Quit:
            close();
            QCoreApplication::quit();
            return;
        default:
            m_controller.perform(action);
            return;
    }
}

void DotWindow::keyPressEvent(QKeyEvent* event) {
    if (m_helpShown) {
        m_helpShown = false;
        update();
        return;
    }
    if (m_controller.isAsking()) {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                m_controller.submitQuestion();
                return;
            case Qt::Key_Escape:
                m_controller.cancelAsking();
                return;
            case Qt::Key_Backspace:
                m_controller.eraseCharacter();
                return;
            default:
                if (!(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)))
                    m_controller.typeText(event->text());
                return;
        }
    }
    if (const auto action = actionForKey(event->key(), event->modifiers())) {
        perform(*action);
        return;
    }
    QWidget::keyPressEvent(event);
}

void DotWindow::mousePressEvent(QMouseEvent* event) {
    showCursor();
    if (event->button() != Qt::LeftButton)
        return;
    m_pressAt = event->position();
    m_pressTime.start();
}

void DotWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressAt)
        return;
    const Zone zone = zoneAt(QRectF(rect()), m_pressAt->x());
    m_pressAt.reset();
    if (m_helpShown) {
        m_helpShown = false;
        update();
        return;
    }
    if (m_pressTime.elapsed() >= kHoldMilliseconds) {
        if (const auto action = actionForHold(zone))
            perform(*action);
        return;
    }
    // A tap acts once no second one has made it a double tap.
    m_pendingTap = actionForTap(zone);
    m_tapTimer.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

void DotWindow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    m_tapTimer.stop();
    m_pendingTap.reset();
    m_pressAt.reset();
    perform(Action::ToggleFullScreen);
}

void DotWindow::mouseMoveEvent(QMouseEvent* event) {
    showCursor();
    QWidget::mouseMoveEvent(event);
}

void DotWindow::wheelEvent(QWheelEvent* event) {
    // One step per notch (120 eighths of a degree); finer touchpads add up.
    m_wheelRemainder += event->angleDelta().y();
    while (std::abs(m_wheelRemainder) >= 120) {
        const int step = m_wheelRemainder > 0 ? 1 : -1;
        m_wheelRemainder -= step * 120;
        if (const auto action = actionForWheel(step))
            perform(*action);
    }
    event->accept();
}

void DotWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        updateKioskState();
}

void DotWindow::showCursor() {
    if (m_cursorHidden) {
        unsetCursor();
        m_cursorHidden = false;
    }
    if (isFullScreen())
        m_cursorTimer.start();
}

void DotWindow::updateKioskState() {
    if (isFullScreen()) {
        m_cursorTimer.start();
    } else {
        m_cursorTimer.stop();
        if (m_cursorHidden) {
            unsetCursor();
            m_cursorHidden = false;
        }
    }
    m_screenSaver->setInhibited(isFullScreen() && m_controller.isConnected());
}

}  // namespace velmora::display

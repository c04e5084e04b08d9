#include "display/dot_window.h"

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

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
    // Only the dots that changed are drawn and sent to the screen again: a scene moves a
    // fraction of them, and the window's area is most of a frame's cost.
    const compositor::Frame& frame = m_controller.frame();
    const QRectF panel = panelRect();
    const qreal cell = panel.width() / kColumns;
    QRegion dirty;
    for (int r = 0; r < kRows; ++r) {
        int c = 0;
        while (c < kColumns) {
            if (frame.at(c, r) == m_shown.at(c, r)) {
                ++c;
                continue;
            }
            const int start = c;
            while (c < kColumns && frame.at(c, r) != m_shown.at(c, r))
                ++c;
            dirty += QRectF(panel.left() + start * cell, panel.top() + r * cell, (c - start) * cell,
                            cell)
                         .toAlignedRect();
        }
    }
    m_shown = frame;
    if (!dirty.isEmpty())
        update(dirty);
}

void DotWindow::rebuildMask() {
    const QRectF panel = panelRect();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels(qRound(panel.width() * ratio), qRound(panel.height() * ratio));
    QImage mask(pixels.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::black);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        const qreal cell = pixels.width() / qreal(kColumns);
        const qreal d = cell * kDotShare;
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kColumns; ++c) {
                p.drawEllipse(QRectF(c * cell + (cell - d) / 2, r * cell + (cell - d) / 2, d, d));
            }
        }
    }
    m_mask = QPixmap::fromImage(mask);
    m_mask.setDevicePixelRatio(ratio);
    m_maskRect = panel;
    m_maskRatio = ratio;
}

void DotWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    const QRectF panel = panelRect();
    if (panel != m_maskRect || devicePixelRatioF() != m_maskRatio)
        rebuildMask();

    // The frame, one pixel per dot, unlit dots dim; scaled without smoothing, then the holes.
    const compositor::Frame& frame = m_controller.frame();
    m_shown = frame;
    QImage dots(kColumns, kRows, QImage::Format_RGB888);
    for (int r = 0; r < kRows; ++r) {
        auto* line = dots.scanLine(r);
        for (int c = 0; c < kColumns; ++c) {
            // A dot lit very dimly must not look darker than an unlit one.
            const RGB8 colour = frame.at(c, r);
            line[c * 3] = std::max(colour.r, kUnlit.r);
            line[c * 3 + 1] = std::max(colour.g, kUnlit.g);
            line[c * 3 + 2] = std::max(colour.b, kUnlit.b);
        }
    }
    p.drawImage(panel, dots);
    p.drawPixmap(panel.topLeft(), m_mask);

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
        const QStringList lines = (inputTableText() + QStringLiteral("\n  This display's code: ") +
                                   m_controller.verificationCode())
                                      .split(QLatin1Char('\n'));
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setStyleHint(QFont::Monospace);
        // The largest size at which the table fits, columns aligned.
        int widest = 0;
        for (int size = 22; size >= 6; --size) {
            font.setPixelSize(size);
            const QFontMetrics metrics(font);
            widest = 0;
            for (const QString& line : lines)
                widest = std::max(widest, metrics.horizontalAdvance(line));
            if (widest <= width() - 16 && metrics.lineSpacing() * lines.size() <= height() - 16)
                break;
        }
        p.setFont(font);
        p.setPen(QColor(235, 235, 235));
        const QFontMetrics metrics(font);
        const int x = std::max(8, (width() - widest) / 2);
        int y = std::max(8, (height() - metrics.lineSpacing() * int(lines.size())) / 2) +
                metrics.ascent();
        for (const QString& line : lines) {
            p.drawText(x, y, line);
            y += metrics.lineSpacing();
        }
    }
}

void DotWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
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

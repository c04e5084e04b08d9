#pragma once
// The display's window: the frame as round dots on black (unlit dots dim), scaled to the window
// at 40:16 and centred, sharp at any device pixel ratio. Keys and pointer or touch go through
// the input table (input_map.h); "?" shows the table over the dots, and while a question is
// typed its text shows under them.
//
// The dots are kept drawn in an image of the panel's size in device pixels: when the frame
// changes, only the dots that changed are drawn again there (each from a coverage table made once
// per dot size), and only their areas are repainted and sent to the screen, as one plain copy.
//
// Full screen hides the cursor after a few seconds without movement, and holds the screen saver
// off while a companion is connected.
// Thread: main only. Borrows the controller, which must outlive it.

#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QTimer>
#include <QWidget>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "display/input_map.h"
#include "kit/compositor/compositor.h"

namespace velmora::display {

class DisplayController;
class ScreenSaverInhibitor;

class DotWindow final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kCursorHideMilliseconds = 3000;

    explicit DotWindow(DisplayController& controller, QWidget* parent = nullptr);
    ~DotWindow() override;

    // Where the panel is drawn, in the widget's coordinates.
    QRectF panelRect() const;
    bool isHelpShown() const { return m_helpShown; }
    bool isCursorHidden() const { return m_cursorHidden; }
    // Carries out a window action or hands a deck action to the controller.
    void perform(Action action);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // The dots' image for the panel's current place and pixel ratio, all dots drawn again.
    void rebuildDots();
    // One dot drawn into the dots' image; returns its area in widget coordinates.
    QRect drawDot(int column, int row, RGB8 colour);
    // How much of each pixel of a dot of this size its disc covers, 0 to 256, and per row where
    // the disc starts and ends and where it covers pixels whole.
    struct Coverage {
        std::vector<std::uint16_t> share;
        struct Row {
            int begin = 0, fullBegin = 0, fullEnd = 0, end = 0;
        };
        std::vector<Row> rows;
    };
    const Coverage& coverage(int width, int height);
    void updateChangedDots();
    // Places the input table over the dots for the window's size.
    void layoutHelp();
    void updateKioskState();
    void showCursor();

    DisplayController& m_controller;
    ScreenSaverInhibitor* m_screenSaver;  // child
    QImage m_dots;                        // the panel, in device pixels
    compositor::Frame m_shown{};          // the frame drawn into m_dots
    QRectF m_dotsRect;                    // where m_dots was made for
    qreal m_dotsRatio = 0;
    std::map<std::pair<int, int>, Coverage> m_coverage;
    bool m_helpShown = false;
    struct {
        QStringList lines;
        QFont font;
        int left = 0;
        int top = 0;
    } m_help;
    bool m_cursorHidden = false;
    QTimer m_cursorTimer;
    // A press: where and since when; its tap waits out a possible double click.
    std::optional<QPointF> m_pressAt;
    QElapsedTimer m_pressTime;
    QTimer m_tapTimer;
    std::optional<Action> m_pendingTap;
    int m_wheelRemainder = 0;
};

}  // namespace velmora::display

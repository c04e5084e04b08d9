#pragma once
// The display's window: the frame as round dots on black (unlit dots dim), scaled to the window
// at 40:16 and centred, sharp at any device pixel ratio. Keys and pointer or touch go through
// the input table (input_map.h); "?" shows the table over the dots, and while a question is
// typed its text shows under them.
//
// Drawing costs two blits: the 40 x 16 frame scaled without smoothing, then a mask of round holes
// made once per size; both clipped to the dots that changed since the last frame drawn, which
// alone are repainted and sent to the screen.
//
// Full screen hides the cursor after a few seconds without movement, and holds the screen saver
// off while a companion is connected.
// Thread: main only. Borrows the controller, which must outlive it.

#include <QElapsedTimer>
#include <QPixmap>
#include <QPointF>
#include <QTimer>
#include <QWidget>
#include <optional>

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
    const ScreenSaverInhibitor& screenSaver() const { return *m_screenSaver; }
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
    void rebuildMask();
    void updateChangedDots();
    void updateKioskState();
    void showCursor();

    DisplayController& m_controller;
    ScreenSaverInhibitor* m_screenSaver;  // child
    QPixmap m_mask;                       // black with a transparent hole per dot
    compositor::Frame m_shown{};          // the frame last drawn
    QRectF m_maskRect;
    qreal m_maskRatio = 0;
    bool m_helpShown = false;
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

#include "companion/ui/tray_controller.h"

#include <QAccessible>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <optional>

#include "companion/ui/ui_style.h"

namespace velmora::ui {

// The panel's window: a frameless popup at the tray icon, or an ordinary window without a tray.
class PanelWindow final : public QWidget {
  public:
    PanelWindow(bool popup, std::function<void()> onHidden)
        : QWidget(nullptr, windowFlagsFor(popup)),
          m_popup(popup),
          m_closeOnDeactivate(popup && !popupsWork()),
          m_onHidden(std::move(onHidden)) {
        setWindowTitle(QStringLiteral("Velmora"));
        setAccessibleName(QStringLiteral("Velmora"));
        if (popup)
            qApp->installEventFilter(this);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(popup ? 1 : 0, popup ? 1 : 0, popup ? 1 : 0, popup ? 1 : 0);
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

    std::function<void()> onResized;

    // Wayland shows a popup only for a parent window the compositor knows, and a tray icon is
    // none; there the panel is a frameless tool window that closes when it loses the focus.
    static bool popupsWork() {
        return !QGuiApplication::platformName().startsWith(QStringLiteral("wayland"));
    }

    // The window's own line above and below the panel.
    int borderHeight() const {
        const QMargins m = layout()->contentsMargins();
        return m.top() + m.bottom();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // An open list of the panel's (the agent picker's) closes on an Escape as the key's
        // shortcut check reaches it; that key's press then lands on the panel, which must not
        // close as well. The press is not always the one the window system sent: while a screen
        // reader listens, Qt's accessibility bridge holds each key and later delivers a copy,
        // without the time stamp and with a shortcut check of its own after the list has
        // closed. So an Escape begun in an open list is owed to the list until its press is
        // delivered, to the list (which then closes on it) or to the panel (which ignores it).
        const auto type = event->type();
        if (type == QEvent::ShortcutOverride) {
            const auto* key = static_cast<QKeyEvent*>(event);
            QWidget* popup = QApplication::activePopupWidget();
            if (key->key() != Qt::Key_Escape)
                m_escapeOwedToList = false;  // another key: that Escape is done
            else if (popup && popup != this && isVisible())
                m_escapeOwedToList = true;
        } else if (type == QEvent::KeyPress && m_escapeOwedToList) {
            const auto* key = static_cast<QKeyEvent*>(event);
            auto* widget = qobject_cast<QWidget*>(watched);
            if (key->key() == Qt::Key_Escape && widget && widget->window() != this)
                m_escapeOwedToList = false;  // the list has the press
        }
        return QWidget::eventFilter(watched, event);
    }
    bool event(QEvent* event) override {
        if (m_closeOnDeactivate && event->type() == QEvent::WindowDeactivate)
            hide();
        return QWidget::event(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (m_popup && event->key() == Qt::Key_Escape) {
            if (m_escapeOwedToList) {
                m_escapeOwedToList = false;
                return;
            }
            hide();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        m_escapeOwedToList = false;
        m_onHidden();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (onResized)
            onResized();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), palette().color(QPalette::Window));
        if (m_popup) {
            p.setPen(withOpacity(palette().color(QPalette::WindowText), 0.25));
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

  private:
    static Qt::WindowFlags windowFlagsFor(bool popup) {
        if (!popup)
            return Qt::Window;
        if (!popupsWork())
            return Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
        return Qt::Popup | Qt::FramelessWindowHint;
    }

    bool m_popup;
    bool m_closeOnDeactivate;
    // An Escape pressed while the panel's list was open, whose press has not been delivered.
    bool m_escapeOwedToList = false;
    std::function<void()> m_onHidden;
};

TrayController::TrayController(PanelSources sources, TrayOptions options, QObject* parent)
    : QObject(parent), m_sources(sources), m_options(std::move(options)) {
    m_useTray = m_options.useTray.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    m_window = std::make_unique<PanelWindow>(m_useTray, [this] { m_sinceHidden.start(); });
    m_panel = new CompanionPanel(m_sources, m_options.panel, m_window.get());
    m_window->layout()->addWidget(m_panel);
    m_window->onResized = [this] {
        if (m_useTray && m_window->isVisible())
            placePanel();
    };

    connect(m_panel, &CompanionPanel::quitRequested, this, &TrayController::quitRequested);
    connect(m_panel, &CompanionPanel::checkForUpdatesRequested, this,
            &TrayController::checkForUpdates);
    connect(m_panel, &CompanionPanel::dialogOpening, this, [this] {
        // A popup would close (and take the dialog's parent with it) as the dialog takes the
        // pointer; it steps aside and comes back when the dialog is done.
        if (m_useTray && m_window->isVisible()) {
            m_reopenAfterDialog = true;
            m_window->hide();
        }
    });
    connect(m_panel, &CompanionPanel::dialogClosed, this, [this] {
        if (m_reopenAfterDialog) {
            m_reopenAfterDialog = false;
            showPanel();
        }
    });

    m_contextMenu = std::make_unique<QMenu>();
    m_contextMenu->addAction(QStringLiteral("Open Velmora"), this, [this] { showPanel(); });
    m_contextMenu->addSeparator();
    m_contextMenu->addAction(QStringLiteral("Quit"), this, &TrayController::quitRequested);

    m_tray = std::make_unique<QSystemTrayIcon>();
    m_tray->setContextMenu(m_contextMenu.get());
    connect(m_tray.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                    togglePanel();
            });

    // Where a StatusNotifier host is, the item of our own: it can ask for attention.
    if (m_useTray && StatusNotifierItem::watcherAvailable()) {
        m_item = std::make_unique<StatusNotifierItem>(m_contextMenu.get());
        m_item->setAttentionIcon(icon(TrayState::Request));
        connect(m_item.get(), &StatusNotifierItem::activated, this, [this](QPoint at) {
            m_itemActivatedAt = at;
            togglePanel();
        });
        connect(m_item.get(), &StatusNotifierItem::contextMenuRequested, this,
                [this](QPoint at) { m_contextMenu->popup(at); });
    }

    using Devices = PanelSources::Devices;
    connect(&m_sources.devices, &Devices::requestsChanged, this, &TrayController::refreshIcon);
    connect(&m_sources.devices, &Devices::connectedIDsChanged, this, &TrayController::refreshIcon);
    connect(&m_sources.devices, &Devices::knownDevicesChanged, this, &TrayController::refreshIcon);
    refreshIcon();
}

TrayController::~TrayController() = default;

QWidget* TrayController::panelWindow() const {
    return m_window.get();
}

void TrayController::start() {
    if (m_item && !m_item->start())
        m_item.reset();  // no bus name or object: Qt's tray icon instead
    if (!m_item)
        m_tray->show();
    if (!m_useTray)
        showPanel();
}

bool TrayController::panelVisible() const {
    return m_window->isVisible();
}

void TrayController::showPanel() {
    limitPanelHeight();
    if (m_useTray) {
        m_window->adjustSize();
        placePanel();
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
        // A popup takes no focus of its own as it opens (a window does as it is activated), and
        // one that opens again with the focus where it was says nothing: each opening puts
        // the focus in the panel and tells assistive technologies where it is.
        QWidget* focused = m_window->focusWidget();
        if (!focused || !focused->isVisible()) {
            m_panel->takeFocus();  // announced as it moves
        } else if (QAccessible::isActive()) {
            QAccessibleEvent event(focused, QAccessible::Focus);
            QAccessible::updateAccessibility(&event);
        }
    } else {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
}

void TrayController::hidePanel() {
    m_window->hide();
}

void TrayController::togglePanel() {
    if (m_window->isVisible()) {
        m_window->hide();
        return;
    }
    // The press on the icon that closed the popup (as a click elsewhere) arrives here as the
    // icon's activation right after; it must not open the panel again.
    if (m_useTray && m_sinceHidden.isValid() && m_sinceHidden.elapsed() < 300)
        return;
    showPanel();
}

namespace {

// The space between the icon and the panel.
constexpr int kPanelGap = 4;
// An anchor further than this from every screen edge is no icon in a bar.
constexpr int kNearAnEdge = 64;

enum class IconEdge { None, Top, Bottom, Left, Right };

// The screen edge the icon sits on: the nearest, a top or bottom one on a tie.
IconEdge iconEdge(const QRect& icon, const QRect& screen) {
    if (!icon.isValid() || icon.isEmpty())
        return IconEdge::None;
    const std::pair<int, IconEdge> distances[] = {
        {icon.top() - screen.top(), IconEdge::Top},
        {screen.bottom() - icon.bottom(), IconEdge::Bottom},
        {icon.left() - screen.left(), IconEdge::Left},
        {screen.right() - icon.right(), IconEdge::Right},
    };
    const auto nearest =
        *std::min_element(std::begin(distances), std::end(distances),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
    return nearest.first > kNearAnEdge ? IconEdge::None : nearest.second;
}

}  // namespace

QRect TrayController::panelArea(const QRect& iconRect, const QRect& screen,
                                const QRect& available) {
    QRect area = available;
    switch (iconEdge(iconRect, screen)) {
        case IconEdge::None:
            return available;
        case IconEdge::Top:
            area.setTop(std::max(available.top(), iconRect.bottom() + 1 + kPanelGap));
            break;
        case IconEdge::Bottom:
            area.setBottom(std::min(available.bottom(), iconRect.top() - 1 - kPanelGap));
            break;
        case IconEdge::Left:
            area.setLeft(std::max(available.left(), iconRect.right() + 1 + kPanelGap));
            break;
        case IconEdge::Right:
            area.setRight(std::min(available.right(), iconRect.left() - 1 - kPanelGap));
            break;
    }
    return area.isValid() && !area.isEmpty() ? area : available;
}

QPoint TrayController::panelPosition(const QRect& iconRect, const QSize& panel, const QRect& screen,
                                     const QRect& available) {
    const QRect area = panelArea(iconRect, screen, available);
    const IconEdge edge = iconEdge(iconRect, screen);
    // Centred on the icon along the edge; within the area, its top-left corner first.
    const auto within = [](int at, int low, int high, int size) {
        return std::max(low, std::min(at, high + 1 - size));
    };
    const QPoint centre =
        iconRect.isValid() && !iconRect.isEmpty() ? iconRect.center() : area.center();
    int x = within(centre.x() - panel.width() / 2, area.left(), area.right(), panel.width());
    int y = within(centre.y() - panel.height() / 2, area.top(), area.bottom(), panel.height());
    switch (edge) {
        case IconEdge::Top:
            y = area.top();
            break;
        case IconEdge::Bottom:
            y = within(area.bottom() + 1 - panel.height(), area.top(), area.bottom(),
                       panel.height());
            break;
        case IconEdge::Left:
            x = area.left();
            break;
        case IconEdge::Right:
            x = within(area.right() + 1 - panel.width(), area.left(), area.right(), panel.width());
            break;
        case IconEdge::None:
            break;
    }
    return {x, y};
}

std::pair<QRect, QScreen*> TrayController::anchor() const {
    QRect iconRect = m_item ? QRect(m_itemActivatedAt, QSize(1, 1)) : m_tray->geometry();
    if (m_item && m_itemActivatedAt.isNull())
        iconRect = {};
    if (!iconRect.isValid() || iconRect.isEmpty())
        iconRect = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(iconRect.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return {iconRect, screen};
}

void TrayController::limitPanelHeight() {
    const auto [iconRect, screen] = anchor();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const int border = m_window->borderHeight();
    int room = 0;
    if (!m_useTray) {
        // An ordinary window: the window manager adds its frame (guessed before it is shown).
        const int frame =
            m_window->isVisible() ? m_window->frameGeometry().height() - m_window->height() : 0;
        room = available.height() - std::max(frame, 40);
    } else if (!PanelWindow::popupsWork()) {
        // The compositor places the window (sway: in the middle) and knows of bars that Qt does
        // not see: a bar's room is left at each edge.
        room = available.height() - 2 * 32;
    } else {
        room = panelArea(iconRect, screen->geometry(), available).height();
    }
    m_panel->setHeightLimit(std::max(1, room - border));
}

void TrayController::placePanel() {
    const auto [iconRect, screen] = anchor();
    if (!screen)
        return;
    const QSize size = m_window->sizeHint().expandedTo(m_window->size());
    m_window->move(panelPosition(iconRect, size, screen->geometry(), screen->availableGeometry()));
}

void TrayController::checkForUpdates() {
    if (m_updateHandler) {
        m_updateHandler();
        return;
    }
    const bool reopen = m_useTray && m_window->isVisible();
    if (reopen)
        m_window->hide();
    QMessageBox box(QMessageBox::Information, QStringLiteral("Velmora"),
                    QStringLiteral("Velmora is kept up to date by your package manager."),
                    QMessageBox::Ok, m_useTray ? nullptr : m_window.get());
    box.setInformativeText(
        QStringLiteral("Install updates the way you installed Velmora, for example with your "
                       "system's software updater."));
    box.exec();
    if (reopen)
        showPanel();
}

TrayState TrayController::state() const {
    if (!m_sources.devices.requests().empty())
        return TrayState::Request;
    if (!m_sources.devices.connectedDeviceNames().isEmpty())
        return TrayState::Connected;
    return TrayState::Idle;
}

QString TrayController::toolTip() const {
    const auto& requests = m_sources.devices.requests();
    if (requests.size() == 1)
        return QStringLiteral("Velmora: \u201C") + QString::fromStdString(requests.front().name) +
               QStringLiteral("\u201D wants to connect");
    if (requests.size() > 1)
        return QStringLiteral("Velmora: %1 devices want to connect").arg(requests.size());
    const auto connected = m_sources.devices.connectedDeviceNames().size();
    if (connected == 1)
        return QStringLiteral("Velmora: 1 device connected");
    if (connected > 1)
        return QStringLiteral("Velmora: %1 devices connected").arg(connected);
    return QStringLiteral("Velmora: no device connected");
}

namespace {

void paintTrayIcon(QPainter& p, TrayState state, double s) {
    p.setRenderHint(QPainter::Antialiasing);
    // A mid grey reads on dark and on light panels alike; a light fill with a dark rim would
    // make filled and outlined dots look the same on a light panel.
    const QColor ink(138, 138, 138);
    const double step = s / 3.0;
    const double radius = step * 0.36;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const QPointF c(step * (column + 0.5), step * (row + 0.5));
            if (state == TrayState::Idle) {
                const double ring = std::max(1.3, s / 22.0);
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(ink, ring));
                p.drawEllipse(c, radius - ring / 2, radius - ring / 2);
            } else {
                p.setPen(Qt::NoPen);
                p.setBrush(ink);
                p.drawEllipse(c, radius, radius);
            }
        }
    }
    if (state == TrayState::Request) {
        // An orange badge with an exclamation mark over the lower right dot, cut out of the
        // grid so that it stands apart.
        const QPointF c(s * 0.75, s * 0.75);
        const double r = s * 0.25;
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawEllipse(c, r + s / 20.0, r + s / 20.0);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setBrush(orange());
        p.drawEllipse(c, r, r);
        p.setPen(QPen(Qt::white, std::max(1.2, s / 13.0), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(c.x(), c.y() - r * 0.5), QPointF(c.x(), c.y() + r * 0.1));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(c.x(), c.y() + r * 0.5), s / 26.0 + 0.3, s / 26.0 + 0.3);
    }
}

}  // namespace

QIcon TrayController::icon(TrayState state) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        paintTrayIcon(p, state, size);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void TrayController::refreshIcon() {
    const TrayState now = state();
    m_tray->setIcon(icon(now));
    m_tray->setToolTip(toolTip());
    if (m_item) {
        if (m_item->icon().isNull() || now != m_itemState)
            m_item->setIcon(icon(now));
        m_item->setToolTip(toolTip());
        m_item->setNeedsAttention(now == TrayState::Request);
    }
    m_itemState = now;
}

}  // namespace velmora::ui

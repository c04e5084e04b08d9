#pragma once
// The companion's presence on the desktop: a tray icon (a 3 x 3 dot grid drawn by the program:
// outlined when no device is connected, filled when one is, filled with an orange mark while a
// device waits for a decision) whose click opens the panel anchored at the icon, and whose
// context menu offers "Open Velmora" and "Quit". The panel closes on a second click, Escape or a
// click elsewhere. Where the desktop has no system tray the panel opens as an ordinary window
// instead; closing that window keeps the companion running, and showPanel() brings it back.
//
// On a session with a StatusNotifierWatcher the icon is a StatusNotifierItem of its own
// (status_notifier_item.h), which asks for attention ("NeedsAttention") while a device waits;
// elsewhere (an XEmbed tray on X11) it is a QSystemTrayIcon.
//
// Owns: the tray icon, its menu and the panel window (with the CompanionPanel in it).
// Borrowed: the objects in PanelSources must outlive the controller.
// Thread: main (GUI) only.

#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <utility>

#include "companion/ui/companion_panel.h"
#include "companion/ui/panel_sources.h"
#include "companion/ui/status_notifier_item.h"

namespace velmora::ui {

class PanelWindow;

enum class TrayState { Idle, Connected, Request };

struct TrayOptions {
    PanelOptions panel;
    // Whether to use the system tray: absent asks the desktop (QSystemTrayIcon).
    std::optional<bool> useTray;
};

class TrayController final : public QObject {
    Q_OBJECT

  public:
    explicit TrayController(PanelSources sources, TrayOptions options = {},
                            QObject* parent = nullptr);
    ~TrayController() override;

    // Shows the tray icon, or with no tray the panel as a window.
    void start();
    // Opens the panel: at the icon in tray mode, as a raised window otherwise. For a second
    // `velmora` start that reaches the running companion.
    void showPanel();
    void hidePanel();
    void togglePanel();
    bool panelVisible() const;
    bool usesTray() const { return m_useTray; }

    // "Check for Updates…": by default a message that updates come from the package manager.
    void setUpdateHandler(std::function<void()> handler) { m_updateHandler = std::move(handler); }

    TrayState state() const;
    QString toolTip() const;
    static QIcon icon(TrayState state);
    // Where the panel may go for an icon at `iconRect` on a screen whose full and available
    // areas are given: the part of `available` beyond the icon, seen from the screen edge the
    // icon sits on (under an icon on the top edge, above one on the bottom edge, beside one on
    // a side edge), a few pixels away from it. The whole of `available` for an anchor that is
    // near no edge (the pointer, when the icon's place is unknown) or an empty one.
    static QRect panelArea(const QRect& iconRect, const QRect& screen, const QRect& available);
    // The panel's top-left corner in panelArea(): against the icon's side, centred on the icon
    // along it, and inside the area (its top or left edge when the panel is larger).
    static QPoint panelPosition(const QRect& iconRect, const QSize& panel, const QRect& screen,
                                const QRect& available);

    CompanionPanel* panel() const { return m_panel; }
    QWidget* panelWindow() const;
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }
    // The StatusNotifierItem shown in place of trayIcon(), or null.
    StatusNotifierItem* statusNotifierItem() const { return m_item.get(); }
    QMenu* contextMenu() const { return m_contextMenu.get(); }

  Q_SIGNALS:
    void quitRequested();

  private:
    void refreshIcon();
    // The icon's place (or the pointer's when it is unknown) and its screen.
    std::pair<QRect, QScreen*> anchor() const;
    // Gives the panel the height it may have where it opens.
    void limitPanelHeight();
    void placePanel();
    void checkForUpdates();

    PanelSources m_sources;
    TrayOptions m_options;
    bool m_useTray = false;
    std::unique_ptr<PanelWindow> m_window;
    CompanionPanel* m_panel = nullptr;  // a child of m_window
    std::unique_ptr<QMenu> m_contextMenu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    std::unique_ptr<StatusNotifierItem> m_item;
    // Where the host last reported the StatusNotifierItem's activation; (0, 0) when unknown.
    QPoint m_itemActivatedAt;
    TrayState m_itemState = TrayState::Idle;
    std::function<void()> m_updateHandler;
    QElapsedTimer m_sinceHidden;
    bool m_reopenAfterDialog = false;
};

}  // namespace velmora::ui

#pragma once
// The companion's face on a desktop: the tray icon with its panel, "Start at login" (the
// desktop's autostart entry), the update checker with its window, and the reminder of a newer
// version (a message at the tray icon, or the window itself without a tray). "Quit" ends the
// application's event loop; a second `velmora` shows the panel through CompanionApp.
// Owns: the tray controller, the updater and its window.
// Borrowed: the CompanionApp, which must outlive the shell.
// Thread: main (GUI) only.

#include <memory>
#include <optional>

#include "companion/desktop/update_feed.h"

namespace velmora {

class Autostart;
class CompanionApp;
class UpdateDialog;
class Updater;
namespace ui {
class TrayController;
}

class DesktopShell {
  public:
    DesktopShell(CompanionApp& app, quint16 mcpPort);
    ~DesktopShell();

    // Shows the tray icon (or the panel as a window where there is no tray).
    void start();

  private:
    void remind(const UpdateInfo& update);

    std::shared_ptr<Autostart> m_autostart;
    std::unique_ptr<ui::TrayController> m_tray;
    std::unique_ptr<Updater> m_updater;
    std::unique_ptr<UpdateDialog> m_dialog;
    std::optional<UpdateInfo> m_announced;
};

}  // namespace velmora

#include "app/desktop_shell.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <string_view>

#include "app/companion_app.h"
#include "companion/core/companion_store.h"
#include "companion/core/icon_store.h"
#include "companion/desktop/autostart.h"
#include "companion/desktop/update_dialog.h"
#include "companion/desktop/updater.h"
#include "companion/ui/tray_controller.h"

namespace velmora {

namespace {

ui::TrayOptions trayOptions(quint16 mcpPort, const std::shared_ptr<Autostart>& autostart,
                            const IconStore& icons) {
    ui::TrayOptions options;
    options.panel.mcpPort = mcpPort;
    // The board's icons as the displays draw them: the person's own, else the built-in ones.
    options.panel.findIcon = [&icons](std::string_view name) { return icons.find(name); };
    // Set-up runs the clients' commands where the agents run, out of every project.
    options.panel.agentFolder = CompanionStore::defaultDataDirectory();
    // "Start at login" is the desktop's own autostart entry, not a setting of ours.
    options.panel.startsAtLogin = [autostart] { return autostart->isEnabled(); };
    options.panel.setStartAtLogin = [autostart](bool start) -> Result<void, QString> {
        auto done = autostart->setEnabled(start);
        if (!done)
            return unexpected(done.error().message);
        return {};
    };
    return options;
}

}  // namespace

DesktopShell::DesktopShell(CompanionApp& app, quint16 mcpPort)
    : m_autostart(std::make_shared<Autostart>()),
      m_tray(std::make_unique<ui::TrayController>(
          ui::PanelSources{app.companion(), app.admission(), app.voice(), &app.board(),
                           &app.notificationWatch()},
          trayOptions(mcpPort, m_autostart, app.icons()))),
      m_updater(std::make_unique<Updater>()),
      m_dialog(std::make_unique<UpdateDialog>(*m_updater)) {
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(m_tray.get(), &ui::TrayController::quitRequested, qApp, &QApplication::quit);
    m_tray->setUpdateHandler([this] { m_dialog->checkNow(); });
    QObject::connect(m_updater.get(), &Updater::updateReminder, m_dialog.get(),
                     [this](const UpdateInfo& update) { remind(update); });
    app.setShowPanel([this] { m_tray->showPanel(); });
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::start() {
    m_tray->start();
    if (!m_tray->usesTray())
        return;
    QObject::connect(m_tray->trayIcon(), &QSystemTrayIcon::messageClicked, m_dialog.get(), [this] {
        if (m_announced)
            m_dialog->showUpdate(*m_announced);
    });
}

// A newer version found by a scheduled check: a message at the tray icon (once per version, the
// updater remembers), which opens the update window when clicked. Without a tray, the window
// itself, which does not take the focus; so too where the icon is the StatusNotifierItem of our
// own, which has no messages (Qt's icon, hidden then, shows none).
void DesktopShell::remind(const UpdateInfo& update) {
    m_announced = update;
    if (m_tray->usesTray() && m_tray->trayIcon()->isVisible()) {
        m_tray->trayIcon()->showMessage(
            QStringLiteral("Velmora %1 is available").arg(update.version),
            QStringLiteral("Click to see what is new."));
    } else {
        m_dialog->showUpdate(update);
    }
}

}  // namespace velmora

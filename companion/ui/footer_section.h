#pragma once
// The panel's foot: a row with the set-up copy button, "Clear done" (enabled while a task is
// done) and "Quit"; below it the version, "Start at login" (when the desktop's autostart can be
// read and set) and "Check for Updates…".
// Borrowed: the deck and the voice requests object must outlive the section.
// Thread: main (GUI) only.

#include <QCheckBox>
#include <QPushButton>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "companion/ui/panel_sources.h"
#include "kit/model/result.h"

namespace velmora::ui {

struct FooterOptions {
    // The MCP endpoint's port in force, for the set-up commands.
    quint16 mcpPort = 7878;
    // How long the copy button reads "Copied".
    std::chrono::milliseconds copiedFor = std::chrono::seconds(2);
    // The version shown. Absent: the application's version ("?" when it has none).
    std::optional<QString> version;
    // "Start at login": whether the desktop starts Velmora with the session, and the switch.
    // Both unset: the switch is not shown.
    std::function<bool()> startsAtLogin;
    std::function<Result<void, QString>(bool start)> setStartAtLogin;
};

class FooterSection final : public QWidget {
    Q_OBJECT

  public:
    FooterSection(PanelSources::Deck& deck, PanelSources::Voice& voice, FooterOptions options,
                  QWidget* parent = nullptr);
    void refresh();

  Q_SIGNALS:
    void quitRequested();
    void checkForUpdatesRequested();

  private:
    void buildButtonRow(PanelSources::Voice& voice);
    void buildVersionRow();
    void startAtLogin(bool start);

    PanelSources::Deck& m_deck;
    FooterOptions m_options;
    QPushButton* m_clearDone = nullptr;
    QCheckBox* m_startAtLogin = nullptr;
};

// The footer's version text: "Version " and `version`, or "?" when it is empty.
QString versionText(const QString& version);

}  // namespace velmora::ui

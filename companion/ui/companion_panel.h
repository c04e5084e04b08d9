#pragma once
// The panel that opens from the tray icon: one column of sections, top to bottom — the title
// with the endpoint's status, devices, the display mode, tasks, the focus timer, the scene, the
// picture, the question to the agent with the agent's settings, and the foot. It keeps no state
// of its own: each section mirrors the companion's observable properties (redrawn when one of
// them changes) and acts only through the operations of PanelSources' three objects.
//
// Every control is reachable with Tab in the order shown and works with Space, Enter and the
// arrow keys; every field has an accessible name. Widgets carry object names (the tests and
// assistive technologies find them by those).
//
// The focus row (and the devices' "Last seen") refresh once a second, and only while the panel
// is visible; a hidden panel runs no timer.
//
// Borrowed: the objects in PanelSources must outlive the panel.
// Thread: main (GUI) only.

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "companion/ui/footer_section.h"
#include "companion/ui/panel_sources.h"

class QLabel;

namespace velmora::ui {

class AskSection;
class DevicesSection;
class FocusSection;
class ModeSection;
class PictureSection;
class SceneSection;
class TasksSection;

// The footer's options (the MCP port for the set-up commands, how long "Copied" shows, the
// version, "Start at login"), and the picture chooser: a file path, or an empty string when the
// user cancels. Empty: the desktop's file dialog.
struct PanelOptions : FooterOptions {
    std::function<QString(QWidget* parent)> choosePicture;
};

class CompanionPanel final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 360;

    explicit CompanionPanel(PanelSources sources, PanelOptions options = {},
                            QWidget* parent = nullptr);
    ~CompanionPanel() override;

    // Reads, converts and shows a picture file as a drop or the chooser does; false (nothing
    // started) while another picture is being converted.
    bool openPicture(const QString& path);

  Q_SIGNALS:
    void quitRequested();
    void checkForUpdatesRequested();
    // Around the picture chooser, so that a popup host can step aside for the dialog.
    void dialogOpening();
    void dialogClosed();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Enter and Return press the focused button or tick the focused checkbox, as Space does.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void build();
    void connectSources();
    void refreshDeck();
    void refreshStatus();

    PanelSources m_sources;
    PanelOptions m_options;
    QTimer* m_tick;
    QLabel* m_status = nullptr;
    QLabel* m_saveFailure = nullptr;
    DevicesSection* m_devices = nullptr;
    ModeSection* m_mode = nullptr;
    TasksSection* m_tasks = nullptr;
    FocusSection* m_focus = nullptr;
    SceneSection* m_scene = nullptr;
    PictureSection* m_picture = nullptr;
    AskSection* m_ask = nullptr;
    FooterSection* m_footer = nullptr;
};

}  // namespace velmora::ui

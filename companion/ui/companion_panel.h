#pragma once
// The panel that opens from the tray icon: one column of sections, top to bottom — the title
// with the endpoint's status, devices, the display mode, tasks, the focus timer, the notices and
// cards on the board, the scene, the picture, the question to the agent with the agent's
// settings, and the foot. It keeps no state of its own: each section mirrors the companion's
// observable properties (redrawn when one of them changes) and acts only through the operations
// of PanelSources' objects.
//
// Every control is reachable with Tab in the order shown and works with Space, Enter and the
// arrow keys; every field has an accessible name. Widgets carry object names (the tests and
// assistive technologies find them by those).
//
// The focus row (and the devices' "Last seen", the cards' time left) refresh once a second, and
// only while the panel is visible; a hidden panel runs no timer.
//
// The title and the foot (with "Quit") stay in place; what lies between them scrolls when it
// does not fit the height limit (the room beside the tray icon). Before it scrolls, the sections
// not needed right now fold to one line each ("Agent settings", then "Scene and picture" unless
// the display shows the scene) and the task list gets shorter, down to about three rows.
//
// Borrowed: the objects in PanelSources must outlive the panel.
// Thread: main (GUI) only.

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "companion/ui/board_section.h"
#include "companion/ui/footer_section.h"
#include "companion/ui/panel_sources.h"

class QLabel;
class QScrollArea;

namespace velmora::ui {

class AskSection;
class BoardSection;
class DevicesSection;
class FocusSection;
class Fold;
class ModeSection;
class PictureSection;
class SceneSection;
class TasksSection;

// The footer's options (the MCP port for the set-up commands, how long "Copied" shows, the
// version, "Start at login"), and the picture chooser: a file path, or an empty string when the
// user cancels. Empty: the desktop's file dialog. findIcon draws the icons of notices and cards;
// empty: their icons are named, not drawn.
struct PanelOptions : FooterOptions {
    std::function<QString(QWidget* parent)> choosePicture;
    IconLookup findIcon;
    // Where the agent clients' own commands run when agents are set up (Velmora's data folder);
    // empty: the home folder.
    QString agentFolder;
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

    // The tallest the panel may be, in pixels; 0 for no limit (as tall as its content). A
    // change folds the sections again (one the user opened or folded by hand since the panel
    // was shown keeps its state).
    void setHeightLimit(int limit);
    int heightLimit() const { return m_heightLimit; }

    // Puts the keyboard focus in the add-task field, where the keyboard (and a screen reader's
    // announcement) starts and where Enter or Space changes nothing by itself.
    void takeFocus();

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

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void build();
    QWidget* buildAgent();
    void connectSources();
    void refreshDeck();
    void refreshStatus();
    void refreshFoldSummaries();
    // Folds, shortens the task list and sizes the scrolling middle to keep within the limit.
    void fit();
    // The middle's content height at `width`, from its sections as they are now.
    int contentHeight(int width) const;

    PanelSources m_sources;
    PanelOptions m_options;
    QTimer* m_tick;
    QScrollArea* m_body = nullptr;
    QWidget* m_content = nullptr;
    Fold* m_lookFold = nullptr;
    Fold* m_agentFold = nullptr;
    Fold* m_notificationsFold = nullptr;  // with a notifications watch only
    int m_heightLimit = 0;
    bool m_refold = true;
    bool m_lookShown = false;   // the display shows the scene
    bool m_dialogOpen = false;  // the picture chooser is open (the panel may step aside)
    QLabel* m_status = nullptr;
    QLabel* m_saveFailure = nullptr;
    DevicesSection* m_devices = nullptr;
    ModeSection* m_mode = nullptr;
    TasksSection* m_tasks = nullptr;
    FocusSection* m_focus = nullptr;
    BoardSection* m_board = nullptr;  // with a keeper only
    SceneSection* m_scene = nullptr;
    PictureSection* m_picture = nullptr;
    AskSection* m_ask = nullptr;
    FooterSection* m_footer = nullptr;
};

}  // namespace velmora::ui

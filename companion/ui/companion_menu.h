#pragma once
// The panel that opens from the tray icon: the endpoint's status, devices and their requests,
// the display mode, the task list, the focus timer, the picture-mode look, the picture, the ask
// field, the voice-agent settings, and the version with the update command. It keeps almost no
// state of its own: it mirrors the companion's observable properties (redrawing a section when
// one of its properties changes) and acts only through the companion's operations.
//
// The focus row (and the devices' "Last seen") refresh once a second, and only while the panel
// is visible; a hidden panel runs no timer.
//
// Borrowed: the objects in PanelSources must outlive the panel.
// Thread: main (GUI) only.
// Failure: an unreadable or non-picture file shows "That file isn't a picture" (while there is
// no picture); blank titles and questions do nothing.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "companion/ui/panel_sources.h"

class QAbstractSpinBox;
class QVBoxLayout;

namespace velmora::ui {

class DeviceRequestRow;
class DeviceRow;
class PictureLoader;
class SegmentedControl;
class SetupCopyButton;
class TaskRow;
class VoiceAgentSettings;
class WallpaperPreview;

struct CompanionMenuOptions {
    // The MCP endpoint's port in force, for the set-up commands.
    quint16 mcpPort = 7878;
    // How long the copy button reads "Copied".
    std::chrono::milliseconds copiedFor = std::chrono::seconds(2);
    // The picture chooser: a file path, or an empty string when the user cancels. Empty: the
    // desktop's file dialog.
    std::function<QString(QWidget* parent)> choosePicture;
    // The version shown in the footer. Absent: the application's version ("?" when it has none).
    std::optional<QString> version;
    // "Start at login": whether the desktop starts Velmora with the session, and the switch,
    // which answers the failure in words. Both unset: the switch is not shown.
    std::function<bool()> startsAtLogin;
    std::function<std::optional<QString>(bool start)> setStartAtLogin;
};

class CompanionMenu final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 360;
    static constexpr int kTaskListMaxHeight = 260;
    static constexpr int kMaxTitleLength = 1000;
    static constexpr int kMaxQuestionLength = 4000;

    explicit CompanionMenu(PanelSources sources, CompanionMenuOptions options = {},
                           QWidget* parent = nullptr);
    ~CompanionMenu() override;

    QCheckBox* startAtLoginBox() const { return m_startAtLogin; }

    // Reads, converts and shows a picture file as a drop or the chooser does; false (nothing
    // started) while another picture is being converted.
    bool openPicture(const QString& path);
    // The last picture error; shown only while there is no picture.
    const std::optional<QString>& wallpaperError() const { return m_wallpaperError; }

    // Parts the tests drive and read.
    QLabel* statusLabel() const { return m_status; }
    QLabel* devicesHint() const { return m_devicesHint; }
    std::vector<DeviceRequestRow*> requestRows() const;
    std::vector<DeviceRow*> deviceRows() const;
    SegmentedControl* modeControl() const { return m_mode; }
    QScrollArea* taskList() const { return m_taskScroll; }
    QLabel* tasksHint() const { return m_tasksHint; }
    std::vector<TaskRow*> taskRows() const;
    QLineEdit* newTaskField() const { return m_newTask; }
    QPushButton* addButton() const { return m_add; }
    QAbstractSpinBox* minutesStepper() const;
    QLabel* focusTimeLabel() const { return m_focusTime; }
    QPushButton* focusButton() const { return m_focusButton; }
    QPushButton* resetButton() const { return m_reset; }
    SegmentedControl* sceneControl() const { return m_scene; }
    QCheckBox* behindClockBox() const { return m_behindClock; }
    WallpaperPreview* preview() const { return m_preview; }
    QPushButton* chooseButton() const { return m_choose; }
    QPushButton* clearPictureButton() const { return m_clearPicture; }
    QLabel* pictureHint() const { return m_pictureHint; }
    SegmentedControl* fillControl() const { return m_fill; }
    PictureLoader* pictureLoader() const { return m_loader; }
    QLineEdit* questionField() const { return m_question; }
    QPushButton* askButton() const { return m_ask; }
    QWidget* askSpinner() const { return m_spinner; }
    QLabel* lastReplyLabel() const { return m_lastReply; }
    VoiceAgentSettings* voiceSettings() const { return m_voiceSettings; }
    SetupCopyButton* copyButton() const { return m_copy; }
    QPushButton* clearDoneButton() const { return m_clearDone; }
    QPushButton* quitButton() const { return m_quit; }
    QLabel* versionLabel() const { return m_version; }
    QPushButton* updatesButton() const { return m_updates; }
    const QTimer& tickTimer() const { return m_tick; }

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

  private:
    void build();
    void refreshHeader();
    void refreshDevices();
    void refreshMode();
    void refreshTasks();
    void refreshAddButton();
    void refreshFocus();
    void refreshScene();
    void refreshPicture();
    void refreshAgent();
    void refreshClearDone();
    void updateTaskListHeight();

    void addTask();
    void ask();
    void choosePicture();
    void pictureLoaded(const std::optional<WallpaperImage>& picture);
    // Stores a converted picture and shows it on the display, as Companion::setPicture does
    // after converting.
    void showPicture(const WallpaperImage& picture);
    void applyOne(const TaskOp& op);

    PanelSources m_sources;
    CompanionMenuOptions m_options;
    std::optional<QString> m_wallpaperError;
    QTimer m_tick;
    PictureLoader* m_loader;

    QVBoxLayout* m_column = nullptr;
    QLabel* m_status = nullptr;
    QVBoxLayout* m_requestsBox = nullptr;
    QLabel* m_devicesHint = nullptr;
    QVBoxLayout* m_devicesBox = nullptr;
    std::map<std::string, DeviceRequestRow*> m_requestRows;
    std::map<std::string, DeviceRow*> m_deviceRows;
    SegmentedControl* m_mode = nullptr;
    QScrollArea* m_taskScroll = nullptr;
    QWidget* m_taskContainer = nullptr;
    QVBoxLayout* m_tasksBox = nullptr;
    std::map<Uuid, TaskRow*> m_taskRows;
    QLabel* m_tasksHint = nullptr;
    QLineEdit* m_newTask = nullptr;
    QPushButton* m_add = nullptr;
    QAbstractSpinBox* m_stepper = nullptr;
    QLabel* m_focusTime = nullptr;
    QPushButton* m_focusButton = nullptr;
    QPushButton* m_reset = nullptr;
    SegmentedControl* m_scene = nullptr;
    QLabel* m_sceneLabel = nullptr;
    QCheckBox* m_behindClock = nullptr;
    WallpaperPreview* m_preview = nullptr;
    QPushButton* m_choose = nullptr;
    QPushButton* m_clearPicture = nullptr;
    QLabel* m_pictureHint = nullptr;
    SegmentedControl* m_fill = nullptr;
    QLineEdit* m_question = nullptr;
    QPushButton* m_ask = nullptr;
    QWidget* m_spinner = nullptr;
    QLabel* m_lastReply = nullptr;
    VoiceAgentSettings* m_voiceSettings = nullptr;
    SetupCopyButton* m_copy = nullptr;
    QPushButton* m_clearDone = nullptr;
    QPushButton* m_quit = nullptr;
    QLabel* m_version = nullptr;
    QCheckBox* m_startAtLogin = nullptr;
    QPushButton* m_updates = nullptr;
};

// The footer's version text: "Version " and `version`, or "?" when it is empty.
QString versionText(const QString& version);

}  // namespace velmora::ui

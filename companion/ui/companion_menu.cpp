#include "companion/ui/companion_menu.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "companion/ui/device_request_row.h"
#include "companion/ui/device_row.h"
#include "companion/ui/picture_loader.h"
#include "companion/ui/segmented_control.h"
#include "companion/ui/task_row.h"
#include "companion/ui/ui_style.h"
#include "companion/ui/voice_agent_settings.h"
#include "companion/ui/wallpaper_preview.h"
#include "kit/model/task_op.h"
#include "kit/model/text.h"

namespace velmora::ui {

namespace {

const QString kNotAPicture = QStringLiteral("That file isn't a picture");

// The focus length: reads "25 min"; its arrows step along FocusTimer::step's ladder.
class MinutesStepper final : public QAbstractSpinBox {
  public:
    explicit MinutesStepper(std::function<void(std::int64_t)> onStep, QWidget* parent)
        : QAbstractSpinBox(parent), m_onStep(std::move(onStep)) {
        lineEdit()->setReadOnly(true);
        setAlignment(Qt::AlignCenter);
        setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        setFont(styledFont(TextStyle::Caption, QAbstractSpinBox::font()));
        setAccessibleName(QStringLiteral("Focus minutes"));
        setMinutes(FocusTimer::defaultMinutes);
    }

    void setMinutes(std::int64_t minutes) {
        m_minutes = minutes;
        lineEdit()->setText(QStringLiteral("%1 min").arg(minutes));
        update();
    }

    void stepBy(int steps) override {
        std::int64_t m = m_minutes;
        for (int i = 0; i < std::abs(steps); ++i)
            m = FocusTimer::step(m, steps > 0 ? 1 : -1);
        if (m != m_minutes)
            m_onStep(m);
    }

    QSize sizeHint() const override {
        QSize s = QAbstractSpinBox::sizeHint();
        const QFontMetrics metrics(font());
        s.setWidth(metrics.horizontalAdvance(QStringLiteral("120 min")) + 34);
        return s;
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    StepEnabled stepEnabled() const override {
        StepEnabled e = StepNone;
        if (m_minutes < FocusTimer::minuteRange.upperBound)
            e |= StepUpEnabled;
        if (m_minutes > FocusTimer::minuteRange.lowerBound)
            e |= StepDownEnabled;
        return e;
    }

  private:
    std::function<void(std::int64_t)> m_onStep;
    std::int64_t m_minutes = FocusTimer::defaultMinutes;
};

// A small spinning progress indicator; it animates only while shown.
class Spinner final : public QWidget {
  public:
    explicit Spinner(QWidget* parent) : QWidget(parent) {
        setFixedSize(16, 16);
        setAccessibleName(QStringLiteral("Working"));
        m_timer.setInterval(80);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % 12;
            update();
        });
    }

  protected:
    void showEvent(QShowEvent*) override { m_timer.start(); }
    void hideEvent(QHideEvent*) override { m_timer.stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        const QColor base = secondaryColor(palette());
        for (int i = 0; i < 12; ++i) {
            QColor c = base;
            c.setAlphaF(float(0.15 + 0.85 * ((i + 12 - m_step) % 12) / 11.0));
            p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, 3.5), QPointF(0, 7));
            p.rotate(-30);
        }
    }

  private:
    QTimer m_timer;
    int m_step = 0;
};

QString capitalised(std::string_view upper) {
    const QString s = QString::fromUtf8(upper.data(), qsizetype(upper.size())).toLower();
    return s.isEmpty() ? s : s.left(1).toUpper() + s.mid(1);
}

// Spaces and tabs only, as the buttons' enabled state asks.
bool blankOfSpacesAndTabs(const QString& text) {
    return std::all_of(text.begin(), text.end(),
                       [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); });
}

QLabel* captionHeading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont f = styledFont(TextStyle::Caption, label->font());
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    markSecondary(label);
    return label;
}

QLabel* calloutHint(const QString& text, QWidget* parent) {
    auto* label = wrappedLabel(text, parent);
    styleLabel(label, TextStyle::Callout, true);
    return label;
}

// Puts a row at `index` of `box`, leaving it alone when it is there already (the once-a-second
// refresh then moves nothing).
void placeAt(QVBoxLayout* box, QWidget* row, int index) {
    if (box->indexOf(row) != index)
        box->insertWidget(index, row);
}

// Takes a row that left its list out of `box`. It goes later, not at once: the press on one of
// its own buttons (Delete, Forget, Allow) may still be on the stack.
void retire(QVBoxLayout* box, QWidget* row) {
    box->removeWidget(row);
    row->hide();
    row->deleteLater();
}

QStringList sceneTitles(bool withPicture) {
    QStringList titles;
    for (Backdrop b : kAllBackdrops)
        titles << capitalised(label(b));
    if (withPicture)
        titles << QStringLiteral("Picture");
    return titles;
}

}  // namespace

QString versionText(const QString& version) {
    return QStringLiteral("Version ") + (version.isEmpty() ? QStringLiteral("?") : version);
}

CompanionMenu::CompanionMenu(PanelSources sources, CompanionMenuOptions options, QWidget* parent)
    : QWidget(parent), m_sources(sources), m_options(std::move(options)) {
    m_loader = new PictureLoader(this);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, [this] {
        refreshFocus();
        refreshDevices();  // "Last seen" moves on
    });
    build();

    using Deck = PanelSources::Deck;
    using Devices = PanelSources::Devices;
    using Voice = PanelSources::Voice;
    Deck* deck = &m_sources.deck;
    Devices* devices = &m_sources.devices;
    Voice* voice = &m_sources.voice;
    connect(deck, &Deck::mcpStatusChanged, this, &CompanionMenu::refreshHeader);
    connect(deck, &Deck::stateChanged, this, [this] {
        refreshMode();
        refreshTasks();
        refreshFocus();
        refreshScene();
        refreshPicture();
        refreshClearDone();
    });
    connect(deck, &Deck::wallpaperChanged, this, &CompanionMenu::refreshPicture);
    connect(devices, &Devices::requestsChanged, this, &CompanionMenu::refreshDevices);
    connect(devices, &Devices::knownDevicesChanged, this, &CompanionMenu::refreshDevices);
    connect(devices, &Devices::connectedIDsChanged, this, &CompanionMenu::refreshDevices);
    connect(voice, &Voice::askBusyChanged, this, &CompanionMenu::refreshAgent);
    connect(voice, &Voice::lastReplyChanged, this, &CompanionMenu::refreshAgent);
    connect(m_loader, &PictureLoader::busyChanged, this, &CompanionMenu::refreshPicture);
    connect(m_loader, &PictureLoader::finished, this, &CompanionMenu::pictureLoaded);

    refreshHeader();
    refreshDevices();
    refreshMode();
    refreshTasks();
    refreshAddButton();
    refreshFocus();
    refreshScene();
    refreshPicture();
    refreshAgent();
    refreshClearDone();
}

CompanionMenu::~CompanionMenu() = default;

void CompanionMenu::build() {
    setFixedWidth(kWidth);
    setAccessibleName(QStringLiteral("Velmora"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(14, 14, 14, 14);
    m_column->setSpacing(12);

    // Header.
    {
        auto* box = new QVBoxLayout;
        box->setSpacing(4);
        auto* title = new QLabel(QStringLiteral("Velmora"), this);
        title->setFont(styledFont(TextStyle::Headline, title->font()));
        m_status = new QLabel(this);
        m_status->setTextFormat(Qt::PlainText);
        styleLabel(m_status, TextStyle::Caption, true);
        box->addWidget(title);
        box->addWidget(m_status);
        m_column->addLayout(box);
    }

    // Devices.
    {
        auto* box = new QVBoxLayout;
        box->setSpacing(6);
        box->addWidget(captionHeading(QStringLiteral("Devices"), this));
        m_requestsBox = new QVBoxLayout;
        m_requestsBox->setSpacing(6);
        box->addLayout(m_requestsBox);
        m_devicesHint = calloutHint(
            QStringLiteral("None yet. Open Velmora on an iPhone or iPad on the same Wi-Fi."), this);
        box->addWidget(m_devicesHint);
        m_devicesBox = new QVBoxLayout;
        m_devicesBox->setSpacing(6);
        box->addLayout(m_devicesBox);
        m_column->addLayout(box);
    }
    m_column->addWidget(divider(this));

    // Display mode.
    m_mode = new SegmentedControl({QStringLiteral("Clock"), QStringLiteral("Tasks"),
                                   QStringLiteral("Focus"), QStringLiteral("Scene")},
                                  this);
    m_mode->setAccessibleName(QStringLiteral("Display"));
    connect(m_mode, &SegmentedControl::activated, this, [this](int index) {
        applyOne(TaskOp::SetMode{kAllDeckModes.at(std::size_t(index)), m_sources.deck.now()});
        refreshMode();
    });
    m_column->addWidget(m_mode);

    // Task list.
    {
        m_taskScroll = new QScrollArea(this);
        m_taskScroll->setFrameShape(QFrame::NoFrame);
        m_taskScroll->setWidgetResizable(true);
        m_taskScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_taskScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_taskScroll->viewport()->setAutoFillBackground(false);
        m_taskContainer = new QWidget;
        m_taskContainer->setAutoFillBackground(false);
        m_tasksBox = new QVBoxLayout(m_taskContainer);
        m_tasksBox->setContentsMargins(0, 0, 0, 0);
        m_tasksBox->setSpacing(2);
        m_tasksBox->addStretch(1);
        m_taskScroll->setWidget(m_taskContainer);
        m_column->addWidget(m_taskScroll);
        m_tasksHint =
            calloutHint(QStringLiteral("No tasks yet. Add one here or ask your agent."), this);
        m_tasksHint->setContentsMargins(0, 6, 0, 6);
        m_column->addWidget(m_tasksHint);
    }

    // Add a task.
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        m_newTask = new QLineEdit(this);
        m_newTask->setPlaceholderText(QStringLiteral("Add a task"));
        m_newTask->setMaxLength(kMaxTitleLength);
        m_newTask->setClearButtonEnabled(false);
        m_add = new QPushButton(QStringLiteral("Add"), this);
        m_add->setAutoDefault(false);
        row->addWidget(m_newTask, 1);
        row->addWidget(m_add);
        m_column->addLayout(row);
        connect(m_newTask, &QLineEdit::textChanged, this, &CompanionMenu::refreshAddButton);
        connect(m_newTask, &QLineEdit::returnPressed, this, &CompanionMenu::addTask);
        connect(m_add, &QPushButton::clicked, this, &CompanionMenu::addTask);
    }

    // Focus timer.
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* icon = new QLabel(this);
        icon->setPixmap(symbol(Symbol::Timer, secondaryColor(palette())).pixmap(QSize(16, 16)));
        m_stepper = new MinutesStepper(
            [this](std::int64_t minutes) { m_sources.deck.setFocusMinutes(minutes); }, this);
        m_focusTime = new QLabel(this);
        QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        digits.setPointSizeF(styledFont(TextStyle::Body, QWidget::font()).pointSizeF());
        m_focusTime->setFont(digits);
        m_focusButton = smallButton(QStringLiteral("Start Focus"), this);
        m_reset = smallButton(QStringLiteral("Reset"), this);
        row->addWidget(icon);
        row->addWidget(m_stepper);
        row->addWidget(m_focusTime);
        row->addWidget(m_focusButton);
        row->addWidget(m_reset);
        row->addStretch(1);
        m_column->addLayout(row);
        connect(m_focusButton, &QPushButton::clicked, this, [this] {
            const auto phase = m_sources.deck.state().timer().phase(m_sources.deck.now());
            if (phase == FocusTimer::Phase::Running)
                m_sources.deck.pauseFocus();
            else
                m_sources.deck.startFocus(std::nullopt, std::nullopt);
            refreshFocus();
        });
        connect(m_reset, &QPushButton::clicked, this, [this] {
            m_sources.deck.stopFocus();
            refreshFocus();
        });
    }
    m_column->addWidget(divider(this));

    // Scene.
    {
        auto* box = new QVBoxLayout;
        box->setSpacing(6);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        m_sceneLabel = new QLabel(QStringLiteral("Scene"), this);
        m_sceneLabel->setFont(styledFont(TextStyle::Caption, m_sceneLabel->font()));
        m_scene = new SegmentedControl(sceneTitles(false), this);
        m_scene->setAccessibleName(QStringLiteral("Scene"));
        for (int i = 0; i < m_scene->count(); ++i)
            m_scene->segment(i)->setFont(
                styledFont(TextStyle::Caption, m_scene->segment(i)->font()));
        row->addWidget(m_sceneLabel);
        row->addWidget(m_scene, 1);
        box->addLayout(row);
        m_behindClock = new QCheckBox(this);
        m_behindClock->setFont(styledFont(TextStyle::Caption, m_behindClock->font()));
        box->addWidget(m_behindClock);
        m_column->addLayout(box);
        connect(m_scene, &SegmentedControl::activated, this, [this](int index) {
            const Look look = m_sources.deck.state().currentLook();
            Look next = look;
            if (index < int(kAllBackdrops.size())) {
                next.scene = kAllBackdrops.at(std::size_t(index));
                next.showPicture = false;
            } else {
                next.showPicture = true;
            }
            applyOne(TaskOp::SetLook{next, m_sources.deck.now()});
            refreshScene();
        });
        connect(m_behindClock, &QCheckBox::clicked, this, [this](bool on) {
            Look look = m_sources.deck.state().currentLook();
            look.behindClock = on;
            applyOne(TaskOp::SetLook{look, m_sources.deck.now()});
            refreshScene();
        });
    }

    // Picture.
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        m_preview = new WallpaperPreview(this);
        m_preview->setToolTip(QStringLiteral("Drop an image here"));
        m_preview->setAccessibleName(QStringLiteral("Picture"));
        auto* column = new QVBoxLayout;
        column->setSpacing(6);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(6);
        m_choose = smallButton(QStringLiteral("Choose Picture\u2026"), this);
        m_clearPicture = smallButton(QStringLiteral("Clear"), this);
        buttons->addWidget(m_choose);
        buttons->addWidget(m_clearPicture);
        buttons->addStretch(1);
        column->addLayout(buttons);
        m_pictureHint = wrappedLabel(QString(), this);
        m_pictureHint->setFont(styledFont(TextStyle::Caption, m_pictureHint->font()));
        column->addWidget(m_pictureHint);
        m_fill = new SegmentedControl({QStringLiteral("Fill"), QStringLiteral("Fit")}, this);
        m_fill->setAccessibleName(QStringLiteral("Picture"));
        m_fill->setFixedWidth(110);
        for (int i = 0; i < m_fill->count(); ++i)
            m_fill->segment(i)->setFont(styledFont(TextStyle::Caption, m_fill->segment(i)->font()));
        column->addWidget(m_fill);
        row->addWidget(m_preview, 0, Qt::AlignVCenter);
        row->addLayout(column, 1);
        m_column->addLayout(row);
        connect(m_preview, &WallpaperPreview::fileDropped, this, [this](const QString& path) {
            // A drop without a local file is refused and changes nothing.
            if (!path.isEmpty())
                openPicture(path);
        });
        connect(m_choose, &QPushButton::clicked, this, &CompanionMenu::choosePicture);
        connect(m_clearPicture, &QPushButton::clicked, this,
                [this] { m_sources.deck.clearWallpaper(); });
        connect(m_fill, &SegmentedControl::activated, this,
                [this](int index) { m_sources.deck.setPictureFill(index == 0); });
    }
    m_column->addWidget(divider(this));

    // Agent.
    {
        auto* box = new QVBoxLayout;
        box->setSpacing(6);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        m_question = new QLineEdit(this);
        m_question->setPlaceholderText(QStringLiteral("Ask your agent\u2026"));
        m_question->setMaxLength(kMaxQuestionLength);
        m_ask = new QPushButton(QStringLiteral("Ask"), this);
        m_ask->setAutoDefault(false);
        m_spinner = new Spinner(this);
        row->addWidget(m_question, 1);
        row->addWidget(m_ask);
        row->addWidget(m_spinner);
        box->addLayout(row);
        m_lastReply = wrappedLabel(QString(), this);
        m_lastReply->setTextFormat(Qt::PlainText);
        m_lastReply->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                             Qt::TextSelectableByKeyboard);
        styleLabel(m_lastReply, TextStyle::Callout, true);
        box->addWidget(m_lastReply);
        m_voiceSettings = new VoiceAgentSettings(m_sources.voice, this);
        box->addWidget(m_voiceSettings);
        m_column->addLayout(box);
        connect(m_question, &QLineEdit::textChanged, this, &CompanionMenu::refreshAgent);
        connect(m_question, &QLineEdit::returnPressed, this, &CompanionMenu::ask);
        connect(m_ask, &QPushButton::clicked, this, &CompanionMenu::ask);
    }
    m_column->addWidget(divider(this));

    // Buttons.
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        m_copy = new SetupCopyButton(m_sources.voice, endpointURL(m_options.mcpPort),
                                     m_options.copiedFor, this);
        m_clearDone = smallButton(QStringLiteral("Clear done"), this);
        m_quit = smallButton(QStringLiteral("Quit"), this);
        row->addWidget(m_copy);
        row->addStretch(1);
        row->addWidget(m_clearDone);
        row->addWidget(m_quit);
        m_column->addLayout(row);
        connect(m_clearDone, &QPushButton::clicked, this,
                [this] { applyOne(TaskOp::ClearCompleted{m_sources.deck.now()}); });
        connect(m_quit, &QPushButton::clicked, this, &CompanionMenu::quitRequested);
    }

    // Footer.
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        const QString version = m_options.version.value_or(QCoreApplication::applicationVersion());
        m_version = new QLabel(versionText(version), this);
        styleLabel(m_version, TextStyle::Caption, true);
        m_updates = smallButton(QStringLiteral("Check for Updates\u2026"), this);
        row->addWidget(m_version);
        row->addStretch(1);
        if (m_options.startsAtLogin && m_options.setStartAtLogin) {
            m_startAtLogin = new QCheckBox(QStringLiteral("Start at login"), this);
            m_startAtLogin->setFont(styledFont(TextStyle::Caption, m_startAtLogin->font()));
            m_startAtLogin->setChecked(m_options.startsAtLogin());
            row->addWidget(m_startAtLogin);
            connect(m_startAtLogin, &QCheckBox::toggled, this, [this](bool start) {
                if (auto failure = m_options.setStartAtLogin(start)) {
                    // Nothing changed: the box shows what is so, and says why.
                    const QSignalBlocker quiet(m_startAtLogin);
                    m_startAtLogin->setChecked(m_options.startsAtLogin());
                    m_startAtLogin->setToolTip(*failure);
                } else {
                    m_startAtLogin->setToolTip(QString());
                }
            });
        }
        row->addWidget(m_updates);
        m_column->addLayout(row);
        connect(m_updates, &QPushButton::clicked, this, &CompanionMenu::checkForUpdatesRequested);
    }
}

void CompanionMenu::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshFocus();
    refreshDevices();
    m_tick.start();
    updateTaskListHeight();
}

void CompanionMenu::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    // A theme change: colours worked out from the old palette are worked out again.
    refreshSecondaryText(this);
    refreshFocus();
    refreshPicture();
}

void CompanionMenu::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_tick.stop();
}

void CompanionMenu::applyOne(const TaskOp& op) {
    m_sources.deck.applyOps({op});
}

// ---- sections

void CompanionMenu::refreshHeader() {
    m_status->setText(QStringLiteral("MCP: ") + m_sources.deck.mcpStatus());
}

void CompanionMenu::refreshDevices() {
    auto& devices = m_sources.devices;
    const Date now = m_sources.deck.now();

    // Requests, in order; a row follows its id so it survives redraws.
    std::map<std::string, DeviceRequestRow*> requestRows;
    int index = 0;
    for (const KnownDevice& request : devices.requests()) {
        if (requestRows.count(request.id))
            continue;  // one row per id
        DeviceRequestRow* row = nullptr;
        if (auto it = m_requestRows.find(request.id); it != m_requestRows.end()) {
            row = it->second;
            m_requestRows.erase(it);
        } else {
            row = new DeviceRequestRow(devices, this);
        }
        row->setRequest(request);
        placeAt(m_requestsBox, row, index++);
        requestRows[request.id] = row;
    }
    for (auto& [id, row] : m_requestRows)
        retire(m_requestsBox, row);
    m_requestRows = std::move(requestRows);

    m_devicesHint->setVisible(devices.knownDevices().empty() && devices.requests().empty());

    std::map<std::string, DeviceRow*> deviceRows;
    index = 0;
    for (const KnownDevice& device : devices.knownDevices()) {
        if (deviceRows.count(device.id))
            continue;
        DeviceRow* row = nullptr;
        if (auto it = m_deviceRows.find(device.id); it != m_deviceRows.end()) {
            row = it->second;
            m_deviceRows.erase(it);
        } else {
            row = new DeviceRow(devices, this);
        }
        row->setDevice(device, devices.connectedIDs().contains(QString::fromStdString(device.id)),
                       now);
        placeAt(m_devicesBox, row, index++);
        deviceRows[device.id] = row;
    }
    for (auto& [id, row] : m_deviceRows)
        retire(m_devicesBox, row);
    m_deviceRows = std::move(deviceRows);
}

void CompanionMenu::refreshMode() {
    const auto& modes = kAllDeckModes;
    const auto it = std::find(modes.begin(), modes.end(), m_sources.deck.state().mode);
    m_mode->setCurrentIndex(it == modes.end() ? -1 : int(it - modes.begin()));
}

void CompanionMenu::refreshTasks() {
    const DeckState& state = m_sources.deck.state();
    std::map<Uuid, TaskRow*> rows;
    int index = 0;
    for (const DeckTask& task : state.tasks()) {
        if (rows.count(task.id))
            continue;
        TaskRow* row = nullptr;
        if (auto it = m_taskRows.find(task.id); it != m_taskRows.end()) {
            row = it->second;
            m_taskRows.erase(it);
        } else {
            row = new TaskRow(m_sources.deck, m_taskContainer);
        }
        row->setTask(task, state.currentID == task.id);
        placeAt(m_tasksBox, row, index++);
        rows[task.id] = row;
    }
    for (auto& [id, row] : m_taskRows)
        retire(m_tasksBox, row);
    m_taskRows = std::move(rows);
    const bool empty = state.tasks().empty();
    m_taskScroll->setVisible(!empty);
    m_tasksHint->setVisible(empty);
    updateTaskListHeight();
}

void CompanionMenu::updateTaskListHeight() {
    if (m_taskRows.empty())
        return;
    m_tasksBox->activate();
    const int width =
        m_taskScroll->viewport()->width() > 0 ? m_taskScroll->viewport()->width() : kWidth - 28;
    int height = m_tasksBox->totalHeightForWidth(width);
    if (height <= 0)
        height = m_taskContainer->sizeHint().height();
    m_taskScroll->setFixedHeight(std::min(height, kTaskListMaxHeight));
}

void CompanionMenu::refreshAddButton() {
    m_add->setEnabled(!blankOfSpacesAndTabs(m_newTask->text()));
}

void CompanionMenu::addTask() {
    const std::string title = text::trimmed(m_newTask->text().toStdString());
    if (title.empty())
        return;
    applyOne(TaskOp::Add{Uuid::random(), title, false, m_sources.deck.now()});
    m_newTask->clear();
}

void CompanionMenu::refreshFocus() {
    const Date now = m_sources.deck.now();
    const FocusTimer timer = m_sources.deck.state().timer();
    const auto phase = timer.phase(now);
    auto* stepper = static_cast<MinutesStepper*>(m_stepper);
    stepper->setVisible(phase == FocusTimer::Phase::Idle);
    stepper->setMinutes(timer.minutes);
    m_focusTime->setVisible(phase != FocusTimer::Phase::Idle);
    switch (phase) {
        case FocusTimer::Phase::Idle:
            break;
        case FocusTimer::Phase::Finished:
            m_focusTime->setText(QStringLiteral("Time's up"));
            setTextColor(m_focusTime, orange());
            break;
        case FocusTimer::Phase::Running:
        case FocusTimer::Phase::Paused:
            m_focusTime->setText(
                QString::fromStdString(FocusTimer::clockText(timer.remainingAt(now))));
            setTextColor(m_focusTime, phase == FocusTimer::Phase::Running
                                          ? palette().color(QPalette::WindowText)
                                          : secondaryColor(palette()));
            break;
    }
    m_focusButton->setText(phase == FocusTimer::Phase::Running  ? QStringLiteral("Pause")
                           : phase == FocusTimer::Phase::Paused ? QStringLiteral("Resume")
                                                                : QStringLiteral("Start Focus"));
    m_reset->setVisible(phase != FocusTimer::Phase::Idle);
}

void CompanionMenu::refreshScene() {
    const DeckState& state = m_sources.deck.state();
    const Look look = state.currentLook();
    const bool hasPicture = state.wallpaperID.has_value();
    const QStringList titles = sceneTitles(hasPicture);
    if (m_scene->titles() != titles) {
        m_scene->setTitles(titles);
        for (int i = 0; i < m_scene->count(); ++i)
            m_scene->segment(i)->setFont(
                styledFont(TextStyle::Caption, m_scene->segment(i)->font()));
    }
    const auto it = std::find(kAllBackdrops.begin(), kAllBackdrops.end(), look.scene);
    m_scene->setCurrentIndex(hasPicture && look.showPicture ? int(kAllBackdrops.size())
                                                            : int(it - kAllBackdrops.begin()));
    m_behindClock->setText(capitalised(label(look.scene)) + QStringLiteral(" behind the clock"));
    m_behindClock->setChecked(look.behindClock);
}

void CompanionMenu::refreshPicture() {
    const auto& wallpaper = m_sources.deck.wallpaper();
    const bool busy = m_loader->busy();
    m_preview->setImage(wallpaper);
    m_choose->setText(wallpaper ? QStringLiteral("Change\u2026")
                                : QStringLiteral("Choose Picture\u2026"));
    m_choose->setEnabled(!busy);
    m_clearPicture->setVisible(wallpaper.has_value());
    m_clearPicture->setEnabled(!busy);
    m_fill->setVisible(wallpaper.has_value() && !busy);
    if (wallpaper)
        m_fill->setCurrentIndex(wallpaper->fill ? 0 : 1);
    if (busy) {
        m_pictureHint->setText(QStringLiteral("Converting\u2026"));
        setTextColor(m_pictureHint, secondaryColor(palette()));
    } else if (!wallpaper && m_wallpaperError) {
        m_pictureHint->setText(*m_wallpaperError);
        setTextColor(m_pictureHint, QColor(220, 50, 47));
    } else {
        m_pictureHint->setText(QStringLiteral("Shown in dots on the display"));
        setTextColor(m_pictureHint, secondaryColor(palette()));
    }
    m_pictureHint->setVisible(busy || !wallpaper);
}

bool CompanionMenu::openPicture(const QString& path) {
    return m_loader->start(path);
}

void CompanionMenu::pictureLoaded(const std::optional<WallpaperImage>& picture) {
    if (picture) {
        m_wallpaperError.reset();
        showPicture(*picture);
    } else {
        m_wallpaperError = kNotAPicture;
    }
    refreshPicture();
}

void CompanionMenu::showPicture(const WallpaperImage& picture) {
    m_sources.deck.showPicture(picture);
}

void CompanionMenu::choosePicture() {
    if (m_loader->busy())
        return;
    Q_EMIT dialogOpening();
    QString path;
    if (m_options.choosePicture) {
        path = m_options.choosePicture(this);
    } else {
        QStringList patterns;
        for (const QByteArray& suffix : QImageReader::supportedImageFormats())
            patterns << QStringLiteral("*.") + QString::fromLatin1(suffix);
        // libvips reads these whether or not Qt has an image plugin for them.
        for (const char* extra :
             {"png", "jpg", "jpeg", "gif", "webp", "tif", "tiff", "heic", "heif", "avif"})
            if (!patterns.contains(QStringLiteral("*.") + QLatin1String(extra)))
                patterns << QStringLiteral("*.") + QLatin1String(extra);
        QWidget* parent = isVisible() ? window() : nullptr;
        path = QFileDialog::getOpenFileName(
            parent, QStringLiteral("Choose a picture for the display"), QString(),
            QStringLiteral("Images (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")"));
    }
    Q_EMIT dialogClosed();
    if (path.isEmpty())
        return;
    openPicture(path);
}

void CompanionMenu::refreshAgent() {
    auto& voice = m_sources.voice;
    const bool busy = voice.askBusy();
    m_question->setEnabled(!busy);
    m_ask->setVisible(!busy);
    m_ask->setEnabled(!blankOfSpacesAndTabs(m_question->text()));
    m_spinner->setVisible(busy);
    const auto& reply = voice.lastReply();
    m_lastReply->setVisible(reply.has_value());
    m_lastReply->setText(reply.value_or(QString()));
}

void CompanionMenu::ask() {
    if (m_sources.voice.askBusy())
        return;
    const QString question =
        QString::fromStdString(text::trimmed(m_question->text().toStdString()));
    if (question.isEmpty())
        return;
    m_sources.voice.askFromPanel(question);
    m_question->clear();
}

void CompanionMenu::refreshClearDone() {
    const auto& tasks = m_sources.deck.state().tasks();
    m_clearDone->setEnabled(
        std::any_of(tasks.begin(), tasks.end(), [](const DeckTask& t) { return t.done; }));
}

std::vector<DeviceRequestRow*> CompanionMenu::requestRows() const {
    std::vector<DeviceRequestRow*> out;
    for (int i = 0; i < m_requestsBox->count(); ++i)
        if (auto* row = qobject_cast<DeviceRequestRow*>(m_requestsBox->itemAt(i)->widget()))
            out.push_back(row);
    return out;
}

std::vector<DeviceRow*> CompanionMenu::deviceRows() const {
    std::vector<DeviceRow*> out;
    for (int i = 0; i < m_devicesBox->count(); ++i)
        if (auto* row = qobject_cast<DeviceRow*>(m_devicesBox->itemAt(i)->widget()))
            out.push_back(row);
    return out;
}

std::vector<TaskRow*> CompanionMenu::taskRows() const {
    std::vector<TaskRow*> out;
    for (int i = 0; i < m_tasksBox->count(); ++i)
        if (auto* row = qobject_cast<TaskRow*>(m_tasksBox->itemAt(i)->widget()))
            out.push_back(row);
    return out;
}

QAbstractSpinBox* CompanionMenu::minutesStepper() const {
    return m_stepper;
}

}  // namespace velmora::ui

#include "companion/ui/companion_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "companion/ui/agent_setup_section.h"
#include "companion/ui/ask_section.h"
#include "companion/ui/devices_section.h"
#include "companion/ui/focus_section.h"
#include "companion/ui/mode_section.h"
#include "companion/ui/picture_section.h"
#include "companion/ui/scene_section.h"
#include "companion/ui/section_parts.h"
#include "companion/ui/tasks_section.h"
#include "companion/ui/ui_style.h"
#include "companion/ui/voice_agent_settings.h"

namespace velmora::ui {

CompanionPanel::CompanionPanel(PanelSources sources, PanelOptions options, QWidget* parent)
    : QWidget(parent), m_sources(sources), m_options(std::move(options)), m_tick(new QTimer(this)) {
    m_tick->setObjectName(QStringLiteral("tick"));
    m_tick->setInterval(1000);
    build();
    connectSources();
    refreshStatus();
    m_devices->refresh();
    refreshDeck();
    m_ask->refresh();
    orderTabsByLayout(this);
}

CompanionPanel::~CompanionPanel() = default;

void CompanionPanel::build() {
    setObjectName(QStringLiteral("panel"));
    setFixedWidth(kWidth);
    setAccessibleName(QStringLiteral("Velmora"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    auto* title = new QLabel(QStringLiteral("Velmora"), this);
    title->setFont(styledFont(TextStyle::Headline, title->font()));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setTextFormat(Qt::PlainText);
    styleLabel(m_status, TextStyle::Caption, true);
    // A change that could not be saved was not made: the reason stays until a save succeeds.
    m_saveFailure = new QLabel(this);
    m_saveFailure->setObjectName(QStringLiteral("saveFailureLabel"));
    m_saveFailure->setTextFormat(Qt::PlainText);
    m_saveFailure->setWordWrap(true);
    styleLabel(m_saveFailure, TextStyle::Caption, false);
    m_saveFailure->setStyleSheet(QStringLiteral("color: rgb(255,59,48);"));
    header->addWidget(title);
    header->addWidget(m_status);
    header->addWidget(m_saveFailure);
    column->addLayout(header);

    PanelSources::Deck& deck = m_sources.deck;
    column->addWidget(m_devices = new DevicesSection(m_sources.devices, deck, this));
    column->addWidget(divider(this));
    column->addWidget(m_mode = new ModeSection(deck, this));
    column->addWidget(m_tasks = new TasksSection(deck, this));
    column->addWidget(m_focus = new FocusSection(deck, this));
    column->addWidget(divider(this));
    column->addWidget(m_scene = new SceneSection(deck, this));
    column->addWidget(m_picture = new PictureSection(deck, m_options.choosePicture, this));
    column->addWidget(divider(this));

    auto* agent = new QVBoxLayout;
    agent->setSpacing(6);
    agent->addWidget(m_ask = new AskSection(m_sources.voice, this));
    agent->addWidget(new VoiceAgentSettings(m_sources.voice, this));
    AgentSetupOptions setupOptions;
    setupOptions.mcpPort = m_options.mcpPort;
    agent->addWidget(new AgentSetupSection(std::move(setupOptions), this));
    column->addLayout(agent);
    column->addWidget(divider(this));

    column->addWidget(m_footer =
                          new FooterSection(deck, m_sources.voice,
                                            static_cast<const FooterOptions&>(m_options), this));
}

void CompanionPanel::connectSources() {
    using Deck = PanelSources::Deck;
    using Devices = PanelSources::Devices;
    using Voice = PanelSources::Voice;
    Deck* deck = &m_sources.deck;
    Devices* devices = &m_sources.devices;
    Voice* voice = &m_sources.voice;
    connect(deck, &Deck::mcpStatusChanged, this, &CompanionPanel::refreshStatus);
    connect(deck, &Deck::saveFailureChanged, this, &CompanionPanel::refreshStatus);
    connect(deck, &Deck::stateChanged, this, &CompanionPanel::refreshDeck);
    connect(deck, &Deck::wallpaperChanged, m_picture, &PictureSection::refresh);
    for (auto changed :
         {&Devices::requestsChanged, &Devices::knownDevicesChanged, &Devices::connectedIDsChanged})
        connect(devices, changed, m_devices, &DevicesSection::refresh);
    connect(voice, &Voice::askBusyChanged, m_ask, &AskSection::refresh);
    connect(voice, &Voice::lastReplyChanged, m_ask, &AskSection::refresh);
    connect(m_tick, &QTimer::timeout, this, [this] {
        m_focus->refresh();
        m_devices->refresh();  // "Last seen" moves on
    });
    // Rows made later would come last in the Tab order; it follows the layout instead.
    connect(m_devices, &DevicesSection::rowsChanged, this, [this] { orderTabsByLayout(this); });
    connect(m_tasks, &TasksSection::rowsChanged, this, [this] { orderTabsByLayout(this); });
    connect(m_picture, &PictureSection::dialogOpening, this, &CompanionPanel::dialogOpening);
    connect(m_picture, &PictureSection::dialogClosed, this, &CompanionPanel::dialogClosed);
    connect(m_footer, &FooterSection::quitRequested, this, &CompanionPanel::quitRequested);
    connect(m_footer, &FooterSection::checkForUpdatesRequested, this,
            &CompanionPanel::checkForUpdatesRequested);
}

void CompanionPanel::refreshStatus() {
    m_status->setText(QStringLiteral("MCP: ") + m_sources.deck.mcpStatus());
    const QString failure = m_sources.deck.saveFailure();
    m_saveFailure->setText(failure.isEmpty() ? QString() : QStringLiteral("Not saved: ") + failure);
    m_saveFailure->setAccessibleName(m_saveFailure->text());
    m_saveFailure->setVisible(!failure.isEmpty());
}

void CompanionPanel::refreshDeck() {
    m_mode->refresh();
    m_tasks->refresh();
    m_focus->refresh();
    m_scene->refresh();
    m_picture->refresh();
    m_footer->refresh();
}

void CompanionPanel::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    if (enter && button && isAncestorOf(button) && button->isEnabled()) {
        button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool CompanionPanel::openPicture(const QString& path) {
    return m_picture->openPicture(path);
}

void CompanionPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_focus->refresh();
    m_devices->refresh();
    m_tick->start();
    m_tasks->refresh();
}

void CompanionPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_tick->stop();
}

void CompanionPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    // A theme change: colours worked out from the old palette are worked out again.
    refreshSecondaryText(this);
    m_focus->refresh();
    m_picture->refresh();
}

}  // namespace velmora::ui

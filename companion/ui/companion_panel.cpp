#include "companion/ui/companion_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "companion/ui/agent_setup_section.h"
#include "companion/ui/ask_section.h"
#include "companion/ui/board_section.h"
#include "companion/ui/devices_section.h"
#include "companion/ui/focus_section.h"
#include "companion/ui/fold.h"
#include "companion/ui/mode_section.h"
#include "companion/ui/notifications_section.h"
#include "companion/ui/picture_section.h"
#include "companion/ui/scene_section.h"
#include "companion/ui/section_parts.h"
#include "companion/ui/tasks_section.h"
#include "companion/ui/ui_style.h"
#include "companion/ui/voice_agent_settings.h"

namespace velmora::ui {

namespace {

// The panel's padding on every side and the space between its sections.
constexpr int kMargin = 14;
constexpr int kSpacing = 12;

}  // namespace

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
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(kSpacing);

    auto* header = new QWidget(this);
    auto* headerColumn = sectionColumn(header, 4);
    auto* title = new QLabel(QStringLiteral("Velmora"), header);
    title->setFont(styledFont(TextStyle::Headline, title->font()));
    m_status = new QLabel(header);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_status->setTextFormat(Qt::PlainText);
    styleLabel(m_status, TextStyle::Caption, true);
    // A change that could not be saved was not made: the reason stays until a save succeeds.
    m_saveFailure = new QLabel(header);
    m_saveFailure->setObjectName(QStringLiteral("saveFailureLabel"));
    m_saveFailure->setTextFormat(Qt::PlainText);
    m_saveFailure->setWordWrap(true);
    styleLabel(m_saveFailure, TextStyle::Caption, false);
    m_saveFailure->setStyleSheet(QStringLiteral("color: rgb(255,59,48);"));
    headerColumn->addWidget(title);
    headerColumn->addWidget(m_status);
    headerColumn->addWidget(m_saveFailure);
    column->addWidget(header);

    // The middle, between the title and the foot, scrolls when it does not fit.
    m_body = new QScrollArea(this);
    m_body->setObjectName(QStringLiteral("panelBody"));
    m_body->setFrameShape(QFrame::NoFrame);
    m_body->setWidgetResizable(true);
    m_body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_body->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_body->setFocusPolicy(Qt::NoFocus);
    m_body->viewport()->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("panelContent"));
    m_content->setAutoFillBackground(false);
    auto* middle = sectionColumn(m_content, kSpacing);

    PanelSources::Deck& deck = m_sources.deck;
    middle->addWidget(m_devices = new DevicesSection(m_sources.devices, deck, m_content));
    middle->addWidget(divider(m_content));
    middle->addWidget(m_mode = new ModeSection(deck, m_content));
    middle->addWidget(m_tasks = new TasksSection(deck, m_content));
    middle->addWidget(m_focus = new FocusSection(deck, m_content));
    middle->addWidget(divider(m_content));
    if (m_sources.board) {
        middle->addWidget(
            m_board = new BoardSection(*m_sources.board, deck, m_options.findIcon, m_content));
        middle->addWidget(divider(m_content));
    }
    if (m_sources.notifications) {
        m_notificationsFold = new Fold(QStringLiteral("Desktop notifications"), m_content);
        m_notificationsFold->setObjectName(QStringLiteral("notificationsFold"));
        auto* section =
            new NotificationsSection(*m_sources.notifications, m_notificationsFold->body());
        m_notificationsFold->bodyColumn()->addWidget(section);
        m_notificationsFold->setSummary(section->summary());
        m_notificationsFold->setOpen(false);
        connect(section, &NotificationsSection::changed, this, [this, section] {
            m_notificationsFold->setSummary(section->summary());
            orderTabsByLayout(this);
            if (m_notificationsFold->isOpen())
                fit();
        });
        connect(m_notificationsFold, &Fold::toggledByUser, this, &CompanionPanel::fit);
        middle->addWidget(m_notificationsFold);
        middle->addWidget(divider(m_content));
    }
    m_lookFold = new Fold(QStringLiteral("Scene and picture"), m_content);
    m_lookFold->setObjectName(QStringLiteral("lookFold"));
    m_lookFold->bodyColumn()->addWidget(m_scene = new SceneSection(deck, m_lookFold->body()));
    m_lookFold->bodyColumn()->addWidget(
        m_picture = new PictureSection(deck, m_options.choosePicture, m_lookFold->body()));
    middle->addWidget(m_lookFold);
    middle->addWidget(divider(m_content));
    middle->addWidget(buildAgent());
    m_body->setWidget(m_content);
    m_body->setFixedHeight(0);  // fit() sizes it
    column->addWidget(m_body);

    column->addWidget(divider(this));
    column->addWidget(m_footer =
                          new FooterSection(deck, m_sources.voice,
                                            static_cast<const FooterOptions&>(m_options), this));
    m_content->installEventFilter(this);
}

QWidget* CompanionPanel::buildAgent() {
    auto* agent = new QWidget(m_content);
    auto* box = sectionColumn(agent, 6);
    box->addWidget(m_ask = new AskSection(m_sources.voice, agent));
    m_agentFold = new Fold(QStringLiteral("Agent settings"), agent);
    m_agentFold->setObjectName(QStringLiteral("agentFold"));
    m_agentFold->bodyColumn()->addWidget(
        new VoiceAgentSettings(m_sources.voice, m_agentFold->body()));
    AgentSetupOptions setupOptions;
    setupOptions.mcpPort = m_options.mcpPort;
    setupOptions.workingDirectory = m_options.agentFolder;
    m_agentFold->bodyColumn()->addWidget(
        new AgentSetupSection(std::move(setupOptions), m_agentFold->body()));
    box->addWidget(m_agentFold);
    return agent;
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
        if (m_board)
            m_board->refresh();  // a card's time left
    });
    // Rows made later would come last in the Tab order; it follows the layout instead.
    connect(m_devices, &DevicesSection::rowsChanged, this, [this] { orderTabsByLayout(this); });
    connect(m_tasks, &TasksSection::rowsChanged, this, [this] { orderTabsByLayout(this); });
    if (m_board)
        connect(m_board, &BoardSection::rowsChanged, this, [this] { orderTabsByLayout(this); });
    connect(m_picture, &PictureSection::dialogOpening, this, [this] {
        m_dialogOpen = true;
        Q_EMIT dialogOpening();
    });
    connect(m_picture, &PictureSection::dialogClosed, this, [this] {
        m_dialogOpen = false;
        Q_EMIT dialogClosed();
    });
    connect(m_footer, &FooterSection::quitRequested, this, &CompanionPanel::quitRequested);
    connect(m_footer, &FooterSection::checkForUpdatesRequested, this,
            &CompanionPanel::checkForUpdatesRequested);
    connect(voice, &Voice::voiceAgentChanged, this, &CompanionPanel::refreshFoldSummaries);
    for (Fold* fold : {m_lookFold, m_agentFold})
        connect(fold, &Fold::toggledByUser, this, &CompanionPanel::fit);
    // A control that takes the keyboard focus (Tab, or an assistive technology) is scrolled into
    // view, in the task list and in the panel's middle.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (!now || !isAncestorOf(now))
            return;
        for (QWidget* w = now->parentWidget(); w && w != this; w = w->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(w))
                scroll->ensureWidgetVisible(now, 0, 8);
    });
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
    refreshFoldSummaries();
    // The scene's controls are needed while the display shows it.
    const bool lookShown = m_sources.deck.state().mode == DeckMode::Wallpaper;
    if (lookShown != m_lookShown) {
        m_lookShown = lookShown;
        m_refold = true;
    }
    fit();
}

void CompanionPanel::refreshFoldSummaries() {
    const DeckState& state = m_sources.deck.state();
    const Look look = state.currentLook();
    QString scene = state.wallpaperID && look.showPicture ? QStringLiteral("Picture")
                                                          : capitalised(label(look.scene));
    if (look.behindClock)
        scene += QStringLiteral(", behind the clock");
    m_lookFold->setSummary(scene);
    m_agentFold->setSummary(label(m_sources.voice.voiceAgent()));
}

void CompanionPanel::setHeightLimit(int limit) {
    limit = std::max(0, limit);
    if (limit == m_heightLimit)
        return;
    m_heightLimit = limit;
    m_refold = true;
    fit();
}

int CompanionPanel::contentHeight(int width) const {
    auto* middle = static_cast<QVBoxLayout*>(m_content->layout());
    int height = 0;
    int shown = 0;
    for (int i = 0; i < middle->count(); ++i) {
        QWidget* section = middle->itemAt(i)->widget();
        if (!section || section->isHidden())
            continue;
        const int wanted = section->hasHeightForWidth() ? section->heightForWidth(width)
                                                        : section->sizeHint().height();
        height += std::clamp(wanted, section->minimumHeight(), section->maximumHeight());
        ++shown;
    }
    return height + middle->spacing() * std::max(0, shown - 1);
}

void CompanionPanel::fit() {
    ensurePolished();  // the style's sizes, before the panel is first shown too
    const int width = kWidth - 2 * kMargin;
    const int limit = m_heightLimit > 0 ? m_heightLimit : QWIDGETSIZE_MAX / 2;
    // The title and the foot, which never scroll.
    auto* column = static_cast<QVBoxLayout*>(layout());
    int chrome = 2 * kMargin + column->spacing() * (column->count() - 1);
    for (int i = 0; i < column->count(); ++i) {
        QWidget* part = column->itemAt(i)->widget();
        if (part && part != m_body)
            chrome += std::clamp(
                part->hasHeightForWidth() ? part->heightForWidth(width) : part->sizeHint().height(),
                part->minimumHeight(), part->maximumHeight());
    }
    const int room = std::max(0, limit - chrome);

    // The middle's height with the task list as tall as its rows ask.
    const int wantedList = m_tasks->wantedListHeight(width);
    int content = contentHeight(width) - m_tasks->listHeight() + wantedList;
    if (m_refold) {
        // Decided again once shown, when every size is known.
        m_refold = !isVisible();
        // Open, but for what the user folded by hand; then fold what is least needed until the
        // rest fits: the agent's settings, then the scene (unless the display shows it).
        const std::array<Fold*, 2> folds{m_agentFold, m_lookFold};
        for (Fold* fold : folds) {
            const bool open = fold->userChoice().value_or(true);
            if (open != fold->isOpen()) {
                content += (open ? 1 : -1) * fold->openExtraHeight(width);
                fold->setOpen(open);
            }
        }
        for (Fold* fold : folds) {
            if (content <= room)
                break;
            if (!fold->isOpen() || fold->userChoice() || (fold == m_lookFold && m_lookShown))
                continue;
            content -= fold->openExtraHeight(width);
            fold->setOpen(false);
        }
    }
    // Then the task list gets shorter; what still does not fit scrolls.
    m_tasks->setListHeightLimit(wantedList - std::max(0, content - room));
    content += m_tasks->listHeight() - wantedList;
    m_body->setFixedHeight(std::min(content, room));
}

bool CompanionPanel::eventFilter(QObject* watched, QEvent* event) {
    // The sections were laid out anew (rows came or went, a label grew): fit them again.
    if (watched == m_content && event->type() == QEvent::LayoutRequest)
        fit();
    return QWidget::eventFilter(watched, event);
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

void CompanionPanel::takeFocus() {
    m_tasks->focusNewTask();
}

bool CompanionPanel::openPicture(const QString& path) {
    return m_picture->openPicture(path);
}

void CompanionPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_focus->refresh();
    m_devices->refresh();
    if (m_board)
        m_board->refresh();
    m_tick->start();
    m_tasks->refresh();
    fit();
}

void CompanionPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_tick->stop();
    // The next opening folds afresh: what was opened or folded by hand was for this time (but
    // for a panel that stepped aside for the picture chooser).
    if (!m_dialogOpen)
        for (Fold* fold : {m_lookFold, m_agentFold})
            fold->forgetChoice();
    m_refold = true;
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

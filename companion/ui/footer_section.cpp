#include "companion/ui/footer_section.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "companion/ui/section_parts.h"
#include "companion/ui/ui_style.h"
#include "companion/ui/voice_agent_settings.h"

namespace velmora::ui {

QString versionText(const QString& version) {
    return QStringLiteral("Version ") + (version.isEmpty() ? QStringLiteral("?") : version);
}

FooterSection::FooterSection(PanelSources::Deck& deck, PanelSources::Voice& voice,
                             FooterOptions options, QWidget* parent)
    : QWidget(parent), m_deck(deck), m_options(std::move(options)) {
    sectionColumn(this, 12);
    buildButtonRow(voice);
    buildVersionRow();
}

void FooterSection::buildButtonRow(PanelSources::Voice& voice) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* copy =
        new SetupCopyButton(voice, endpointURL(m_options.mcpPort), m_options.copiedFor, this);
    copy->setObjectName(QStringLiteral("copyButton"));
    m_clearDone = smallButton(QStringLiteral("Clear done"), this);
    m_clearDone->setObjectName(QStringLiteral("clearDoneButton"));
    auto* quit = smallButton(QStringLiteral("Quit"), this);
    quit->setObjectName(QStringLiteral("quitButton"));
    row->addWidget(copy);
    row->addStretch(1);
    row->addWidget(m_clearDone);
    row->addWidget(quit);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    connect(m_clearDone, &QPushButton::clicked, this, [this] { m_deck.clearCompleted(); });
    connect(quit, &QPushButton::clicked, this, &FooterSection::quitRequested);
}

void FooterSection::buildVersionRow() {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    const QString version = m_options.version.value_or(QCoreApplication::applicationVersion());
    auto* label = new QLabel(versionText(version), this);
    label->setObjectName(QStringLiteral("versionLabel"));
    styleLabel(label, TextStyle::Caption, true);
    auto* updates = smallButton(QStringLiteral("Check for Updates\u2026"), this);
    updates->setObjectName(QStringLiteral("updatesButton"));
    row->addWidget(label);
    row->addStretch(1);
    if (m_options.startsAtLogin && m_options.setStartAtLogin) {
        m_startAtLogin = new QCheckBox(QStringLiteral("Start at login"), this);
        m_startAtLogin->setObjectName(QStringLiteral("startAtLoginBox"));
        m_startAtLogin->setFont(styledFont(TextStyle::Caption, m_startAtLogin->font()));
        m_startAtLogin->setChecked(m_options.startsAtLogin());
        row->addWidget(m_startAtLogin);
        connect(m_startAtLogin, &QCheckBox::toggled, this, &FooterSection::startAtLogin);
    }
    row->addWidget(updates);
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    connect(updates, &QPushButton::clicked, this, &FooterSection::checkForUpdatesRequested);
}

void FooterSection::startAtLogin(bool start) {
    if (auto done = m_options.setStartAtLogin(start); !done) {
        // Nothing changed: the box shows what is so, and says why.
        const QSignalBlocker quiet(m_startAtLogin);
        m_startAtLogin->setChecked(m_options.startsAtLogin());
        m_startAtLogin->setToolTip(done.error());
    } else {
        m_startAtLogin->setToolTip(QString());
    }
}

void FooterSection::refresh() {
    const auto& tasks = m_deck.state().tasks();
    m_clearDone->setEnabled(
        std::any_of(tasks.begin(), tasks.end(), [](const DeckTask& t) { return t.done; }));
}

}  // namespace velmora::ui

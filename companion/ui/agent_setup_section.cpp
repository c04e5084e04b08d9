#include "companion/ui/agent_setup_section.h"

#include <QDir>
#include <QHBoxLayout>
#include <QMessageBox>

#include "companion/agents/agents.h"
#include "companion/agents/login_shell.h"
#include "companion/ui/ui_style.h"

namespace velmora::ui {

using namespace std::chrono_literals;

AgentSetupSection::AgentSetupSection(AgentSetupOptions options, QWidget* parent)
    : QWidget(parent), m_options(std::move(options)), m_url(endpointURL(m_options.mcpPort)) {
    setObjectName(QStringLiteral("agentSetup"));
    if (m_options.home.isEmpty())
        m_options.home = QDir::homePath();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    m_toggle = new QPushButton(QStringLiteral("Set up agents…"), this);
    m_toggle->setObjectName(QStringLiteral("agentSetupToggle"));
    m_toggle->setFont(styledFont(TextStyle::Caption, m_toggle->font()));
    m_toggle->setAutoDefault(false);
    m_toggle->setCheckable(true);
    m_toggle->setToolTip(QStringLiteral("Register Velmora's endpoint %1 with the agents on this "
                                        "computer")
                             .arg(m_url));
    column->addWidget(m_toggle, 0, Qt::AlignLeft);

    m_list = new QWidget(this);
    m_list->setObjectName(QStringLiteral("agentSetupList"));
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(2);
    m_list->setVisible(false);
    column->addWidget(m_list);

    m_result = new QLabel(this);
    m_result->setObjectName(QStringLiteral("agentSetupResult"));
    m_result->setWordWrap(true);
    m_result->setTextFormat(Qt::PlainText);
    m_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    styleLabel(m_result, TextStyle::Caption, true);
    m_result->setVisible(false);
    column->addWidget(m_result);

    connect(m_toggle, &QPushButton::toggled, this, &AgentSetupSection::toggle);
}

AgentSetupSection::~AgentSetupSection() = default;

void AgentSetupSection::toggle() {
    m_list->setVisible(m_toggle->isChecked());
    if (!m_toggle->isChecked() || m_setup || m_probing)
        return;
    m_probing = true;
    auto* waiting = new QLabel(QStringLiteral("Looking for agents…"), m_list);
    styleLabel(waiting, TextStyle::Caption, true);
    m_rows->addWidget(waiting);
    // The PATH the agents run with is the login shell's, as for spoken requests.
    const QString shell = m_options.loginShell.isEmpty()
                              ? LoginShell::userShell(m_options.environment)
                              : m_options.loginShell;
    LoginShell::probe(shell, m_options.environment, 15s, ProcessRunner::kDefaultKillGrace, this,
                      [this, waiting](const LoginShell::Probe& probe) {
                          delete waiting;
                          const QProcessEnvironment environment = LoginShell::agentEnvironment(
                              m_options.environment, probe.environment);
                          AgentSetupConfig config;
                          config.home = m_options.home;
                          config.xdgConfigHome =
                              m_options.environment.value(QStringLiteral("XDG_CONFIG_HOME"));
                          config.searchPath = environment.value(QStringLiteral("PATH"));
                          config.environment = environment;
                          config.workingDirectory = m_options.workingDirectory;
                          m_setup = std::make_unique<AgentSetup>(config);
                          m_probing = false;
                          buildRows();
                      });
}

void AgentSetupSection::buildRows() {
    int found = 0;
    for (const AgentClient& client : agentClients()) {
        if (!m_setup->detect(client).detected)
            continue;
        ++found;
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* name = new QLabel(client.label, m_list);
        name->setFont(styledFont(TextStyle::Caption, name->font()));
        auto* button = new QPushButton(QStringLiteral("Set up"), m_list);
        button->setObjectName(QStringLiteral("setup_") + client.id);
        button->setAccessibleName(QStringLiteral("Set up ") + client.label);
        button->setToolTip(registrationCommand(client, m_url));
        button->setFont(styledFont(TextStyle::Caption, button->font()));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this,
                [this, &client, button] { setUp(client, button); });
        row->addWidget(name);
        row->addStretch(1);
        row->addWidget(button);
        m_rows->addLayout(row);
    }
    if (found == 0) {
        auto* none = new QLabel(QStringLiteral("No agent found on this computer. Run velmora "
                                               "setup --list in a terminal to see the ones "
                                               "Velmora knows."),
                                m_list);
        none->setWordWrap(true);
        styleLabel(none, TextStyle::Caption, true);
        m_rows->addWidget(none);
    }
    Q_EMIT changed();
}

void AgentSetupSection::setUp(const AgentClient& client, QPushButton* button) {
    button->setEnabled(false);
    m_setup->plan(client, m_url, this, [this, button](SetupPlan plan) {
        switch (plan.action) {
            case SetupPlan::Action::Nothing:
                showResult(plan.description, true);
                button->setEnabled(true);
                return;
            case SetupPlan::Action::Refuse:
                showResult(plan.description, false);
                button->setEnabled(true);
                return;
            case SetupPlan::Action::Add:
            case SetupPlan::Action::Replace:
                break;
        }
        const bool yes =
            m_options.confirm
                ? m_options.confirm(this, plan.description)
                : QMessageBox::question(this, QStringLiteral("Set up %1").arg(plan.client->label),
                                        plan.description + QStringLiteral("\n\nGo ahead?"),
                                        QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::No) == QMessageBox::Yes;
        if (!yes) {
            showResult(QStringLiteral("%1: nothing was changed.").arg(plan.client->label), true);
            button->setEnabled(true);
            return;
        }
        m_setup->apply(plan, this, [this, button](SetupResult result) {
            showResult(result.text, result.ok);
            button->setEnabled(true);
        });
    });
}

void AgentSetupSection::showResult(const QString& text, bool ok) {
    m_result->setText(text);
    m_result->setVisible(true);
    setTextColor(m_result, ok ? palette().color(QPalette::WindowText) : QColor(255, 59, 48));
    Q_EMIT changed();
}

}  // namespace velmora::ui

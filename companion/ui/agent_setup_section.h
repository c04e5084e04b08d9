#pragma once
// The panel's agent set-up block: a "Set up agents…" button that, when pressed, lists the agent
// clients found on this computer (companion/agents/agent_clients.h) with a "Set up" button each.
// A press shows exactly what will be done (the commands, or the settings-file change) and does it
// only after the person agreed; the result is then said in words below the list.
// Nothing runs until the block is opened: the login shell's PATH is learned on the first open.
// Owns its AgentSetup. Thread: main (GUI) only.

#include <QLabel>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>

#include "companion/agents/agent_setup.h"

namespace velmora::ui {

struct AgentSetupOptions {
    quint16 mcpPort = 7878;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString home;        // empty: the user's home
    QString loginShell;  // empty: the user's login shell (login_shell.h)
    // Where the clients' own commands run (Velmora's data folder); empty: the home folder.
    QString workingDirectory;
    // Asks the person whether to go ahead; true to go ahead. Empty: a question box.
    std::function<bool(QWidget* parent, const QString& text)> confirm;
};

class AgentSetupSection final : public QWidget {
    Q_OBJECT

  public:
    explicit AgentSetupSection(AgentSetupOptions options, QWidget* parent = nullptr);
    ~AgentSetupSection() override;

    // The text of the last result (or refusal); empty before the first.
    QString resultText() const { return m_result->text(); }

  Q_SIGNALS:
    // The list of clients was built (after the first open) or a set-up ended.
    void changed();

  private:
    void toggle();
    void buildRows();
    void setUp(const AgentClient& client, QPushButton* button);
    void showResult(const QString& text, bool ok);

    AgentSetupOptions m_options;
    QString m_url;
    std::unique_ptr<AgentSetup> m_setup;
    QPushButton* m_toggle;
    QWidget* m_list;
    QVBoxLayout* m_rows;
    QLabel* m_result;
    bool m_probing = false;
};

}  // namespace velmora::ui

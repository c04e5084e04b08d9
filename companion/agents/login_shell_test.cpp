#include "companion/agents/login_shell.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "companion/agents/testing/agent_testing.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::Catch;
using testing::Sandbox;

void writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

LoginShell::Probe probeWith(const Sandbox& box, const QString& shell,
                            std::chrono::milliseconds timeout = 20s) {
    Catch<LoginShell::Probe> caught;
    QObject context;
    LoginShell::probe(shell, box.environment(), timeout, 100ms, &context, caught.callback());
    return caught.wait().value_or(LoginShell::Probe{});
}

// A bash user keeps their key and PATH in ~/.profile, and their start-up files print greetings
// around the probe's markers: the agents get both variables and nothing of the noise.
TEST(LoginShellTest, ABashUsersProfileReachesTheAgents) {
    Sandbox box;
    ASSERT_TRUE(box.isValid());
    const QString agents = box.makeDir(QStringLiteral("home/agents/bin"));
    writeFile(box.home() + QStringLiteral("/.profile"),
              "echo 'Welcome back!'\n"
              "export GEMINI_API_KEY='k=e y'\n"
              "export MULTI='line one\nline two'\n"
              "export PATH=\"$HOME/agents/bin:$PATH\"\n"
              "printf 'noise\\0with\\0nuls\\n'\n");
    const LoginShell::Probe probe = probeWith(box, QStringLiteral("/bin/bash"));
    ASSERT_TRUE(probe.environment) << probe.problem.toStdString();
    QProcessEnvironment companion = box.environment();
    companion.insert(QStringLiteral("VELMORA_MCP_URL"), QStringLiteral("http://127.0.0.1:1/mcp"));
    const QProcessEnvironment agent = LoginShell::agentEnvironment(companion, probe.environment);
    EXPECT_EQ(agent.value(QStringLiteral("GEMINI_API_KEY")), QStringLiteral("k=e y"));
    EXPECT_EQ(agent.value(QStringLiteral("MULTI")), QStringLiteral("line one\nline two"));
    EXPECT_TRUE(agent.value(QStringLiteral("PATH")).startsWith(agents + QLatin1Char(':')));
    EXPECT_EQ(agent.value(QStringLiteral("VELMORA_MCP_URL")),
              QStringLiteral("http://127.0.0.1:1/mcp"));
    EXPECT_FALSE(agent.contains(QStringLiteral("SHLVL")));
    EXPECT_FALSE(agent.contains(QStringLiteral("_")));
}

// A shell that hangs, one that fails before printing anything, and one whose start-up files
// set a VELMORA_ variable: no environment (with a sentence) for the first two, the companion's
// own VELMORA_ value for the last.
TEST(LoginShellTest, AShellThatHangsOrFailsGivesASentence) {
    Sandbox box;
    ASSERT_TRUE(box.isValid());
    const QString hangs = box.writeScript(box.bin(), QStringLiteral("hangs"), "exec sleep 60\n");
    const LoginShell::Probe hung = probeWith(box, hangs, 1s);
    EXPECT_FALSE(hung.environment);
    EXPECT_TRUE(hung.problem.contains(QStringLiteral("did not answer within 1 seconds")))
        << hung.problem.toStdString();

    const QString fails = box.writeScript(box.bin(), QStringLiteral("fails"), "exit 3\n");
    const LoginShell::Probe failed = probeWith(box, fails);
    EXPECT_FALSE(failed.environment);
    EXPECT_TRUE(failed.problem.contains(QStringLiteral("status 3")))
        << failed.problem.toStdString();

    writeFile(box.home() + QStringLiteral("/.profile"), "export VELMORA_MCP_URL=elsewhere\n");
    const LoginShell::Probe own = probeWith(box, QStringLiteral("/bin/bash"));
    ASSERT_TRUE(own.environment) << own.problem.toStdString();
    QProcessEnvironment companion = box.environment();
    companion.insert(QStringLiteral("VELMORA_MCP_URL"), QStringLiteral("mine"));
    EXPECT_EQ(LoginShell::agentEnvironment(companion, own.environment)
                  .value(QStringLiteral("VELMORA_MCP_URL")),
              QStringLiteral("mine"));
}

}  // namespace
}  // namespace velmora

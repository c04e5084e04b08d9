// A stand-alone endpoint with fake tools (testing/fake_tools.h), for the SDK client test and
// the benchmarks until the companion itself can be run. Prints every status text on standard
// output, one per line, and runs until killed.
//
// mcp_test_server [--port N] [--tasks N]
//                 [--idle-timeout-ms N] [--max-buffered-bytes N] [--max-connections N]
//   --port 0 (the default) takes any free port; the "Listening on" line names it.
//   --tasks N starts with N tasks, so list_tasks answers with N lines.
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <memory>

#include "companion/mcp/mcp_server.h"
#include "companion/mcp/testing/fake_tools.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto option = [&](const char* name, qulonglong fallback) {
        const int at = args.indexOf(QLatin1String(name));
        if (at < 0 || at + 1 >= args.size())
            return fallback;
        bool ok = false;
        const qulonglong value = args.at(at + 1).toULongLong(&ok);
        return ok ? value : fallback;
    };

    auto tasks = std::make_shared<velmora::testing::FakeTasks>();
    for (qulonglong i = 0; i < option("--tasks", 0); ++i)
        tasks->titles.push_back("Task number " + std::to_string(i + 1));

    velmora::MCPServerLimits limits;
    limits.idleTimeout = std::chrono::milliseconds(
        option("--idle-timeout-ms", static_cast<qulonglong>(limits.idleTimeout.count())));
    limits.maxBufferedBytes = option("--max-buffered-bytes", limits.maxBufferedBytes);
    limits.maxConnections = option("--max-connections", limits.maxConnections);

    auto created = velmora::MCPServer::create(static_cast<quint16>(option("--port", 0)),
                                              velmora::testing::fakeTools(tasks), limits);
    if (!created) {
        std::fprintf(stderr, "mcp_test_server: %s\n", qPrintable(created.error()));
        return 1;
    }
    std::unique_ptr<velmora::MCPServer> server = std::move(*created);
    server->setOnStateChange([](const QString& text) {
        std::printf("%s\n", qPrintable(text));
        std::fflush(stdout);
    });
    server->start();
    return app.exec();
}

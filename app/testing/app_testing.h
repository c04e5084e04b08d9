#pragma once
// Helpers for end-to-end tests of the velmora executable: child processes whose output is read
// line by line, and a fixture that gives one companion a private home (HOME, XDG folders, free
// ports on 127.0.0.1, no display) and drives it with its own commands and velmora-device.
// Thread: main (event loop) only.

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/model/deck.h"
#include "kit/model/json_support.h"
#include "kit/wire/wire_message.h"

namespace velmora::apptest {

quint16 freePort();

// A child process; its standard output is kept line by line. Killed when destroyed.
class Child {
  public:
    Child(const QString& program, const QStringList& args, const QProcessEnvironment& env);
    virtual ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    QProcess& process() { return m_process; }
    void writeLine(const std::string& line);
    // Writes the message's wire form as one line (velmora-device sends it).
    void send(const WireMessage& message);

    // Every line read so far.
    const std::vector<std::string>& lines() const { return m_lines; }
    // Reads what arrives until `done` holds; false after the time-out.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000);
    // Reads what arrives until the process has ended; false after the time-out. Unlike
    // QProcess::waitForFinished, true also when it ended while events were processed earlier.
    bool waitForExit(int timeoutMs = 30000);
    // The index of the first line at or after `from` that satisfies `match`.
    std::optional<std::size_t> waitForLine(std::size_t from,
                                           const std::function<bool(const std::string&)>& match,
                                           int timeoutMs = 30000);
    // The first line not read before this call that satisfies `match`.
    std::optional<std::string> waitForNewLine(const std::function<bool(const std::string&)>& match,
                                              int timeoutMs = 30000);

  private:
    void readAvailable();

    QProcess m_process;
    std::vector<std::string> m_lines;
};

// One companion's private home and ports.
class CompanionFixture : public ::testing::Test {
  protected:
    void SetUp() override;

    // `velmora --headless`, running once its control socket answers.
    std::unique_ptr<Child> startCompanion();
    // velmora-device aimed at the companion, with its identity in the home.
    template <class C = Child>
    std::unique_ptr<C> startDevice(const QString& id, const QString& name = {}) {
        return std::make_unique<C>(QStringLiteral(VELMORA_DEVICE_BINARY), deviceArguments(id, name),
                                   env);
    }
    // Waits for the device's request and lets it in with `velmora allow`.
    void admit(const QString& id, const QString& name = {});
    // The verification code `velmora devices` lists for the request of `id` (listed with `name`,
    // when given) once the code exchange has made it (the display's second invitation; before,
    // the listing says "code none"); empty if none is made within 30 s.
    std::string requestCode(const QString& id, const QString& name = {}) const;
    // Runs `velmora ARGS` to completion: exit code and everything it printed.
    std::pair<int, std::string> command(const QStringList& args) const;
    // The deck state in the companion's state.json, if it reads.
    std::optional<DeckState> savedState() const;

    QTemporaryDir dir;
    QProcessEnvironment env;
    quint16 peerPort = 0;
    quint16 mcpPort = 0;

  private:
    QStringList deviceArguments(const QString& id, const QString& name) const;
};

// One HTTP POST to the endpoint over a fresh connection; the parsed body of the response.
std::optional<json::Json> postMcp(quint16 port, const json::Json& body, int timeoutMs = 10000);

// What a tool answered: its text and whether it reported an error.
struct ToolAnswer {
    std::string text;
    bool isError = true;
};
// One tools/call through postMcp(); absent when no result came back.
std::optional<ToolAnswer> callTool(quint16 port, const std::string& name,
                                   const json::Json& arguments, int timeoutMs = 10000);

// The revision of a snapshot line printed by velmora-device.
std::optional<std::int64_t> snapshotRevision(const std::string& line);

}  // namespace velmora::apptest

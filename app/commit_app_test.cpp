// End-to-end tests of what the companion says it did: agents' calls go to the real MCP endpoint
// of `velmora --headless`, devices are real velmora-device processes over TLS, and the answer of
// every call is checked against state.json. Clocks that run ahead (a device's, or the
// companion's own under libfaketime) must not freeze a field; a change that cannot be saved
// (the data folder replaced by a file, removed, a file-size limit, a full disk) must not be
// made, and must be reported as such.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/testing/app_testing.h"
#include "kit/model/json_support.h"
#include "kit/model/task_op.h"

namespace velmora {
namespace {

using apptest::Child;
using apptest::snapshotRevision;
using json::Json;

const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr double kDay = 86400;

using apptest::ToolAnswer;

class CommitAppTest : public apptest::CompanionFixture {
  protected:
    ToolAnswer call(const std::string& name, const Json& arguments = Json::object()) {
        auto answer = apptest::callTool(mcpPort, name, arguments);
        if (!answer) {
            ADD_FAILURE() << name << ": no answer";
            return {};
        }
        return *answer;
    }
    // Adds a task through the endpoint; its id.
    std::string add(const std::string& title) {
        const ToolAnswer added = call("add_task", {{"title", title}, {"make_current", true}});
        EXPECT_FALSE(added.isError) << added.text;
        const auto saved = savedState();
        return saved && !saved->tasks().empty() ? saved->tasks().back().id.string() : "";
    }
    const DeckTask* savedTask(const std::string& id) {
        m_saved = savedState();
        return m_saved ? m_saved->task(*Uuid::parse(id)) : nullptr;
    }
    // A device admitted by the user and shown the state.
    std::unique_ptr<Child> device(const QString& id) {
        auto d = startDevice(id);
        admit(id);
        EXPECT_TRUE(d->waitForNewLine(
            [](const std::string& l) { return snapshotRevision(l).has_value(); }));
        return d;
    }
    // The companion under libfaketime with its clock `offset` ahead.
    std::unique_ptr<Child> startCompanionAhead(const QString& offset) {
        QProcessEnvironment shifted = env;
        shifted.insert(QStringLiteral("LD_PRELOAD"), QString::fromLatin1(kFaketime));
        shifted.insert(QStringLiteral("FAKETIME"), offset);
        shifted.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        // The sanitizer's runtime wants to come first among the loaded libraries; libfaketime
        // only wraps the clock functions, so the order does not matter here.
        const QString asan = shifted.value(QStringLiteral("ASAN_OPTIONS"));
        shifted.insert(QStringLiteral("ASAN_OPTIONS"),
                       (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                           QStringLiteral("verify_asan_link_order=0"));
        auto c = std::make_unique<Child>(
            QStringLiteral(VELMORA_BINARY),
            QStringList{QStringLiteral("--headless"), QStringLiteral("--no-advertise")}, shifted);
        EXPECT_TRUE(QTest::qWaitFor([&] { return command({QStringLiteral("devices")}).first == 0; },
                                    30000));
        return c;
    }
    void stop(std::unique_ptr<Child>& companion) {
        companion->process().terminate();
        EXPECT_TRUE(companion->process().waitForFinished(20000));
        companion.reset();
    }
    QString dataFolder() const { return dir.filePath(QStringLiteral("data/Velmora")); }

  private:
    std::optional<DeckState> m_saved;
};

// A device renames a task and switches the mode with its clock a day ahead; the agent's
// rename, completion and mode switch that follow all take effect.
TEST_F(CommitAppTest, ADeviceClockADayAheadDoesNotFreezeWhatAgentsChange) {
    auto companion = startCompanion();
    auto ahead = device(QStringLiteral("ahead"));
    const std::string id = add("Tea");
    const Date tomorrow{Date::now().seconds + kDay};
    ahead->send(WireMessage{WireMessage::Ops{{TaskOp::Rename{*Uuid::parse(id), "Device", tomorrow},
                                              TaskOp::SetMode{DeckMode::Focus, tomorrow}}}});
    ASSERT_TRUE(
        ahead->waitForNewLine([](const std::string& l) { return snapshotRevision(l) == 2; }));
    ASSERT_EQ(savedTask(id)->title, "Device");
    // Taken as the companion's now, not a day ahead.
    EXPECT_LT(savedTask(id)->updatedAt.seconds, Date::now().seconds + 60);

    ToolAnswer r = call("update_task", {{"id", id}, {"title", "Agent"}});
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(r.text.rfind("Renamed.\n\n", 0), 0u) << r.text;
    EXPECT_EQ(savedTask(id)->title, "Agent");
    r = call("complete_task", {{"id", id}});
    EXPECT_EQ(r.text.rfind("Marked done: Agent.", 0), 0u) << r.text;
    EXPECT_TRUE(savedTask(id)->done);
    r = call("set_mode", {{"mode", "tasks"}});
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, "Display mode: tasks.");
    EXPECT_EQ(savedState()->mode, DeckMode::Tasks);
    // Completing it again leaves it as asked.
    r = call("complete_task", {{"id", id}});
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_TRUE(savedTask(id)->done);

    // A stamp a few seconds ahead is within what clocks may differ by, and is kept; the agent's
    // change made right after still comes after it.
    const auto revision = savedState()->revision;
    ahead->send(WireMessage{WireMessage::Ops{
        {TaskOp::SetDone{*Uuid::parse(id), false, Date{Date::now().seconds + 4}}}}});
    ASSERT_TRUE(ahead->waitForNewLine(
        [&](const std::string& l) { return snapshotRevision(l) == revision + 1; }));
    r = call("complete_task", {{"id", id}});
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_TRUE(savedTask(id)->done);
}

// The companion once ran with its clock a day ahead (libfaketime); restarted with the right
// clock, the agent's renames and completions of those tasks take effect, and so do a device's.
TEST_F(CommitAppTest, AfterRunningWithTheClockADayAheadLaterChangesTakeEffect) {
    if (!QFileInfo::exists(QString::fromLatin1(kFaketime)))
        GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps.sh)";
    auto companion = startCompanionAhead(QStringLiteral("+1d"));
    const std::string tea = add("Tea");
    const std::string milk = add("Milk");
    ASSERT_FALSE(call("set_mode", {{"mode", "focus"}}).isError);
    ASSERT_GT(savedTask(tea)->updatedAt.seconds, Date::now().seconds + kDay - 600)
        << "the companion's clock was not moved";
    stop(companion);

    companion = startCompanion();
    ToolAnswer r = call("update_task", {{"id", tea}, {"title", "Green tea"}});
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(savedTask(tea)->title, "Green tea");
    r = call("complete_task", {{"id", tea}});
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_TRUE(savedTask(tea)->done);
    r = call("set_mode", {{"mode", "clock"}});
    EXPECT_EQ(savedState()->mode, DeckMode::Clock);
    // The stamps from the day ahead were taken as the time of the restart.
    EXPECT_LT(savedState()->modeUpdatedAt.seconds, Date::now().seconds + 60);

    auto right = device(QStringLiteral("right"));
    const auto revision = savedState()->revision;
    right->send(WireMessage{
        WireMessage::Ops{{TaskOp::Rename{*Uuid::parse(milk), "Oat milk", Date::now()}}}});
    ASSERT_TRUE(right->waitForNewLine(
        [&](const std::string& l) { return snapshotRevision(l) == revision + 1; }));
    EXPECT_EQ(savedTask(milk)->title, "Oat milk");
}

// The data folder replaced by a file, then removed: nothing is changed while it cannot be saved,
// the agent is told why, `velmora status` names the failure, a device's change is answered with
// the unchanged state; then the folder is made again and the next change is saved.
TEST_F(CommitAppTest, AChangeThatCannotBeSavedIsNotMadeAndIsReported) {
    auto companion = startCompanion();
    auto one = device(QStringLiteral("one"));
    const std::string tea = add("Tea");
    const DeckState before = *savedState();
    const auto shownBefore = one->waitForLine(
        0, [&](const std::string& l) { return snapshotRevision(l) == before.revision; });
    ASSERT_TRUE(shownBefore);

    ASSERT_TRUE(QDir(dataFolder()).removeRecursively());
    {
        QFile squatter(dataFolder());
        ASSERT_TRUE(squatter.open(QIODevice::WriteOnly));
    }
    ToolAnswer r = call("add_task", {{"title", "Coffee"}});
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "Nothing changed: couldn't save state.json: " + dataFolder().toStdString() +
                          " is not a folder.");
    r = call("update_task", {{"id", tea}, {"title", "Juice"}});
    EXPECT_TRUE(r.isError) << r.text;
    EXPECT_EQ(call("list_tasks").text.find("Coffee"), std::string::npos);
    EXPECT_NE(call("list_tasks").text.find("Tea"), std::string::npos);
    auto [code, status] = command({QStringLiteral("status")});
    EXPECT_NE(
        status.find("Couldn't save state.json: " + dataFolder().toStdString() + " is not a folder"),
        std::string::npos)
        << status;

    one->send(
        WireMessage{WireMessage::Ops{{TaskOp::Rename{*Uuid::parse(tea), "Juice", Date::now()}}}});
    const auto at = one->waitForLine(
        *shownBefore + 1, [](const std::string& l) { return snapshotRevision(l).has_value(); });
    ASSERT_TRUE(at);
    const std::string* shown = &one->lines()[*at];
    EXPECT_EQ(snapshotRevision(*shown), before.revision);
    EXPECT_EQ(shown->find("Juice"), std::string::npos);

    // Removed altogether: the next change makes the folder again.
    ASSERT_TRUE(QFile::remove(dataFolder()));
    r = call("add_task", {{"title", "Coffee"}});
    EXPECT_FALSE(r.isError) << r.text;
    ASSERT_TRUE(QFileInfo(dataFolder()).isDir());
    EXPECT_FALSE(QFileInfo(dataFolder()).permission(QFileDevice::ReadOther));
    const auto saved = savedState();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->revision, before.revision + 1);
    EXPECT_EQ(saved->tasks().size(), 2u);
    EXPECT_EQ(command({QStringLiteral("status")}).second.find("Couldn't save"), std::string::npos);
}

// A write error from the file system itself: the companion's file-size limit lowered below
// what the next state.json needs (the kernel answers EFBIG, as a full disk answers ENOSPC).
TEST_F(CommitAppTest, AWriteErrorIsReportedAndTheFileKept) {
    // Inherited by the companion: past the limit, writes fail instead of ending the process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    auto companion = startCompanion();
    std::signal(SIGXFSZ, previous);
    add("Tea");
    QFile file(dataFolder() + QStringLiteral("/state.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    const rlimit limit{static_cast<rlim_t>(before.size()), RLIM_INFINITY};
    ASSERT_EQ(::prlimit(static_cast<pid_t>(companion->process().processId()), RLIMIT_FSIZE, &limit,
                        nullptr),
              0)
        << std::strerror(errno);
    const ToolAnswer r = call("add_task", {{"title", "A task with a long enough title"}});
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text.rfind("Nothing changed: couldn't save state.json: ", 0), 0u) << r.text;
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(savedState()->tasks().size(), 1u);
    EXPECT_NE(command({QStringLiteral("status")}).second.find("Couldn't save state.json"),
              std::string::npos);
}

// A real full disk: the data folder on a 64 KiB tmpfs, where the test may mount one.
TEST_F(CommitAppTest, AFullDiskIsReportedAndTheFileKept) {
    const QString mountPoint = dir.filePath(QStringLiteral("small"));
    QDir().mkpath(mountPoint);
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{mountPoint};
    env.insert(QStringLiteral("XDG_DATA_HOME"), mountPoint);
    auto companion = startCompanion();
    add("Tea");
    const QString state = mountPoint + QStringLiteral("/Velmora/state.json");
    QFile file(state);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    {
        QFile filler(mountPoint + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size()) {
        }
    }
    const ToolAnswer r = call("add_task", {{"title", std::string(900, 'x')}});
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text.rfind("Nothing changed: couldn't save state.json: ", 0), 0u) << r.text;
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(call("list_tasks").text.find("xxxx"), std::string::npos);
    stop(companion);
}

}  // namespace
}  // namespace velmora

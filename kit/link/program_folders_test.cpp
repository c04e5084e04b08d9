// The programs' folders and the move of older versions' folders, on folders the test makes in
// its own XDG_CONFIG_HOME and XDG_DATA_HOME.
#include "kit/link/program_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace velmora {
namespace {

using Outcome = FolderMove::Outcome;

class ProgramFoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        savedConfig = qgetenv("XDG_CONFIG_HOME");
        savedData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(data()));
        QDir().mkpath(config());
        QDir().mkpath(data());
    }
    void TearDown() override {
        qputenv("XDG_CONFIG_HOME", savedConfig);
        qputenv("XDG_DATA_HOME", savedData);
    }
    QString config() const { return home.filePath(QStringLiteral("config")); }
    QString data() const { return home.filePath(QStringLiteral("data")); }

    static void write(const QString& path, const QByteArray& contents) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }

    QTemporaryDir home;
    QByteArray savedConfig;
    QByteArray savedData;
};

TEST_F(ProgramFoldersTest, EachProgramsFoldersAreNamedAfterItsCommand) {
    EXPECT_EQ(programFolders(Program::Companion).config, config() + QStringLiteral("/velmora"));
    EXPECT_EQ(programFolders(Program::Companion).data, data() + QStringLiteral("/velmora"));
    EXPECT_EQ(companionSettingsFile(), config() + QStringLiteral("/velmora/velmora.conf"));
    EXPECT_EQ(programFolders(Program::Display).config,
              config() + QStringLiteral("/velmora-display"));
    EXPECT_TRUE(programFolders(Program::Display).data.isEmpty());
    EXPECT_EQ(programFolders(Program::Device).config, config() + QStringLiteral("/velmora-device"));
}

// One older folder: moved whole when its new name is free, else left as it is; nothing is
// created, merged or overwritten.
TEST_F(ProgramFoldersTest, AnOlderFolderMovesOnlyToAFreeName) {
    const QString from = config() + QStringLiteral("/Old");
    const QString to = config() + QStringLiteral("/new");

    // Nothing there: nothing happens, and no folder is made.
    FolderMove move = moveOldFolder(from, to);
    EXPECT_EQ(move.outcome, Outcome::NothingToMove);
    EXPECT_TRUE(move.note.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(to));

    // A file of that name is not a folder of ours.
    write(from, "a file");
    EXPECT_EQ(moveOldFolder(from, to).outcome, Outcome::NothingToMove);
    EXPECT_FALSE(QFileInfo::exists(to));
    ASSERT_TRUE(QFile::remove(from));

    write(from + QStringLiteral("/state.json"), "old");
    write(from + QStringLiteral("/sub/inner"), "inner");
    move = moveOldFolder(from, to);
    EXPECT_EQ(move.outcome, Outcome::Moved);
    EXPECT_TRUE(move.note.contains(from) && move.note.contains(to)) << move.note.toStdString();
    EXPECT_FALSE(QFileInfo::exists(from));
    EXPECT_EQ(read(to + QStringLiteral("/state.json")), "old");
    EXPECT_EQ(read(to + QStringLiteral("/sub/inner")), "inner");

    // Both exist (an older version ran again): neither is touched.
    write(from + QStringLiteral("/state.json"), "older again");
    move = moveOldFolder(from, to);
    EXPECT_EQ(move.outcome, Outcome::NewExists);
    EXPECT_FALSE(move.note.isEmpty());
    EXPECT_EQ(read(from + QStringLiteral("/state.json")), "older again");
    EXPECT_EQ(read(to + QStringLiteral("/state.json")), "old");
    EXPECT_FALSE(QFileInfo::exists(to + QStringLiteral("/Old")));

    // An empty folder or a dangling link under the new name counts as taken as well.
    ASSERT_TRUE(QDir(to).removeRecursively());
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(to).constData()), 0);
    EXPECT_EQ(moveOldFolder(from, to).outcome, Outcome::NewExists);
    ASSERT_TRUE(QFile::remove(to));
    ASSERT_TRUE(QDir().mkdir(to));
    EXPECT_EQ(moveOldFolder(from, to).outcome, Outcome::NewExists);
    EXPECT_EQ(read(from + QStringLiteral("/state.json")), "older again");
}

// A lock an older program holds keeps its folder where it is; a lock file nobody holds does not.
TEST_F(ProgramFoldersTest, AFolderWhoseLockIsHeldStays) {
    const QString from = data() + QStringLiteral("/Old");
    const QString to = data() + QStringLiteral("/new");
    write(from + QStringLiteral("/companion.lock"), "4242\n");
    write(from + QStringLiteral("/state.json"), "old");

    // flock() locks belong to the open file: this descriptor stands for the running program.
    const int held = ::open(QFile::encodeName(from + QStringLiteral("/companion.lock")).constData(),
                            O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    FolderMove move = moveOldFolder(from, to, QStringLiteral("companion.lock"));
    EXPECT_EQ(move.outcome, Outcome::InUse);
    EXPECT_FALSE(move.note.isEmpty());
    EXPECT_EQ(read(from + QStringLiteral("/state.json")), "old");
    EXPECT_FALSE(QFileInfo::exists(to));

    ::close(held);
    EXPECT_EQ(moveOldFolder(from, to, QStringLiteral("companion.lock")).outcome, Outcome::Moved);
    EXPECT_EQ(read(to + QStringLiteral("/state.json")), "old");
}

// The companion's two folders and its settings file, with a note for each move and none the
// second time; held by an older companion, neither folder moves.
TEST_F(ProgramFoldersTest, TheCompanionsOlderFoldersMoveOnce) {
    write(data() + QStringLiteral("/Velmora/state.json"), "tasks");
    write(data() + QStringLiteral("/Velmora/companion.lock"), "");
    write(config() + QStringLiteral("/Velmora/Velmora.conf"), "[voice]\n");
    write(config() + QStringLiteral("/Velmora/peer-identity.pem"), "identity");

    const int held =
        ::open(QFile::encodeName(data() + QStringLiteral("/Velmora/companion.lock")).constData(),
               O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    FolderMoves moves = moveOldFolders(Program::Companion);
    EXPECT_TRUE(moves.inUse);
    EXPECT_FALSE(moves.failed);
    ASSERT_EQ(moves.notes.size(), 1) << moves.notes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(QFileInfo::exists(config() + QStringLiteral("/Velmora/peer-identity.pem")));
    EXPECT_FALSE(QFileInfo::exists(programFolders(Program::Companion).data));
    EXPECT_FALSE(QFileInfo::exists(programFolders(Program::Companion).config));
    ::close(held);

    moves = moveOldFolders(Program::Companion);
    EXPECT_FALSE(moves.inUse || moves.failed);
    EXPECT_EQ(moves.notes.size(), 2) << moves.notes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(read(programFolders(Program::Companion).data + QStringLiteral("/state.json")),
              "tasks");
    EXPECT_EQ(read(companionSettingsFile()), "[voice]\n");
    EXPECT_EQ(
        read(programFolders(Program::Companion).config + QStringLiteral("/peer-identity.pem")),
        "identity");
    EXPECT_FALSE(QFileInfo::exists(data() + QStringLiteral("/Velmora")));
    EXPECT_FALSE(QFileInfo::exists(config() + QStringLiteral("/Velmora")));

    moves = moveOldFolders(Program::Companion);
    EXPECT_TRUE(moves.notes.isEmpty());
    EXPECT_FALSE(moves.inUse || moves.failed);
}

TEST_F(ProgramFoldersTest, TheDisplaysOlderFolderMovesOnceAndTheDevicesNeverMoves) {
    write(config() + QStringLiteral("/Velmora Display/device-id"), "id");
    const FolderMoves moves = moveOldFolders(Program::Display);
    EXPECT_EQ(moves.notes.size(), 1);
    EXPECT_FALSE(moves.inUse || moves.failed);
    EXPECT_EQ(read(programFolders(Program::Display).config + QStringLiteral("/device-id")), "id");
    EXPECT_FALSE(QFileInfo::exists(config() + QStringLiteral("/Velmora Display")));
    EXPECT_TRUE(moveOldFolders(Program::Display).notes.isEmpty());

    write(config() + QStringLiteral("/velmora-device/device-id"), "device");
    EXPECT_TRUE(moveOldFolders(Program::Device).notes.isEmpty());
    EXPECT_EQ(read(programFolders(Program::Device).config + QStringLiteral("/device-id")),
              "device");
}

// A rename that fails leaves the folder and says so: here the folder is a mount point (as root)
// or its parent may not be written.
TEST_F(ProgramFoldersTest, AFailedMoveIsReportedAndLeavesTheFolder) {
    const QString from = config() + QStringLiteral("/Velmora Display");
    ASSERT_TRUE(QDir().mkpath(from));
    bool mounted = false;
    if (::geteuid() == 0) {
        if (::mount("tmpfs", QFile::encodeName(from).constData(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        mounted = true;
    }
    write(from + QStringLiteral("/device-id"), "id");
    if (!mounted) {
        ASSERT_TRUE(QFile::setPermissions(config(), QFile::ReadOwner | QFile::ExeOwner));
    }
    const FolderMoves moves = moveOldFolders(Program::Display);
    if (!mounted)
        QFile::setPermissions(config(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray left = read(from + QStringLiteral("/device-id"));
    if (mounted)
        ::umount2(QFile::encodeName(from).constData(), MNT_DETACH);
    EXPECT_TRUE(moves.failed);
    ASSERT_EQ(moves.notes.size(), 1);
    EXPECT_TRUE(moves.notes.front().contains(QStringLiteral("cannot move")))
        << moves.notes.front().toStdString();
    EXPECT_EQ(left, "id");
    EXPECT_FALSE(QFileInfo::exists(programFolders(Program::Display).config));
}

}  // namespace
}  // namespace velmora

#include "companion/core/companion_store.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <csignal>

#include "companion/core/testing/companion_testing.h"

namespace velmora {
namespace {

const Uuid kStoredId = *Uuid::parse("6FA459EA-EE8A-4CA4-894E-DB77E160355E");

mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 0777;
}

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

DeckState stateWith(int tasks) {
    DeckState state;
    for (int i = 0; i < tasks; ++i)
        state.apply(TaskOp::Add{Uuid::random(), "Task " + std::to_string(i), false, Date{1e9}});
    return state;
}

// Writes in this process fail once a file would grow past `bytes`: the kernel's own file-size
// limit, a real write error on a real file system (EFBIG), as a full disk gives ENOSPC.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_handler);
    }

  private:
    rlimit m_previous{};
    void (*m_handler)(int) = nullptr;
};

TEST(CompanionStore, TheFolderAndFilesAreTheUsersAlone) {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    ::chmod(QFile::encodeName(data).constData(), 0755);
    {
        QFile old(data + QStringLiteral("/devices.json"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("[]");
    }
    ::chmod(QFile::encodeName(data + QStringLiteral("/devices.json")).constData(), 0644);

    CompanionStore store(data);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(store.path(StoreFile::Devices)), 0600u);
    ASSERT_TRUE(store.saveState(stateWith(1)));
    ASSERT_TRUE(store.saveWallpaper(WallpaperImage{kStoredId, 1, 1, {1, 2, 3}, true}));
    EXPECT_EQ(modeOf(store.path(StoreFile::State)), 0600u);
    EXPECT_EQ(modeOf(store.path(StoreFile::Wallpaper)), 0600u);
    ASSERT_TRUE(store.saveBoard(Board()));
    EXPECT_EQ(modeOf(store.path(StoreFile::Board)), 0600u);
}

// A write that fails at any point leaves the previous file as it was, is reported as a value,
// logged and kept until that file is written again.
TEST(CompanionStore, AFailedWriteKeepsThePreviousFileAndIsReportedUntilAWriteSucceeds) {
    QTemporaryDir dir;
    CompanionStore store(dir.filePath(QStringLiteral("data")));
    QSignalSpy failures(&store, &CompanionStore::saveFailureChanged);
    ASSERT_TRUE(store.saveState(stateWith(1)));
    const QByteArray before = contents(store.path(StoreFile::State));

    {
        FileSizeLimit limit(static_cast<rlim_t>(before.size()) + 10);
        auto saved = store.saveState(stateWith(200));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().file, StoreFile::State);
        EXPECT_FALSE(saved.error().reason.isEmpty());
        EXPECT_FALSE(store.saveState(stateWith(300)));
    }
    EXPECT_EQ(contents(store.path(StoreFile::State)), before);
    EXPECT_EQ(QDir(store.dataDirectory()).entryList(QDir::Files),
              QStringList{QStringLiteral("state.json")});  // no temporary file left
    EXPECT_TRUE(store.saveFailure().startsWith(QStringLiteral("Couldn't save state.json: ")))
        << store.saveFailure().toStdString();
    EXPECT_EQ(failures.count(), 1);

    ASSERT_TRUE(store.saveState(stateWith(2)));
    EXPECT_TRUE(store.saveFailure().isEmpty());
    EXPECT_EQ(failures.count(), 2);
    EXPECT_EQ(store.loadState()->tasks().size(), 2u);
}

// The same through the deck owner: a change that cannot be written is not made; the state
// stays what the file holds, and the next change is written and made.
TEST(CompanionStore, TheCompanionMakesOnlyChangesItCouldSave) {
    QTemporaryDir dir;
    velmora::testing::CompanionRig rig(dir);
    ASSERT_TRUE(rig.companion.applyOps({TaskOp::Add{kStoredId, "Tea", false, Date{1e9}}}));
    const QByteArray before = contents(rig.store.path(StoreFile::State));
    {
        FileSizeLimit limit(static_cast<rlim_t>(before.size()));
        const Commit refused =
            rig.companion.commitOps({TaskOp::Rename{kStoredId, "A much longer title", Date{2e9}}});
        EXPECT_TRUE(refused.notSaved());
        EXPECT_EQ(refused.failure.rfind("couldn't save state.json: ", 0), 0u) << refused.failure;
    }
    EXPECT_EQ(contents(rig.store.path(StoreFile::State)), before);
    EXPECT_EQ(rig.companion.state().tasks()[0].title, "Tea");
    EXPECT_EQ(rig.companion.state().revision, 1);
    EXPECT_FALSE(rig.companion.saveFailure().isEmpty());
    ASSERT_TRUE(rig.companion.applyOps({TaskOp::SetDone{kStoredId, true, Date{3e9}}}));
    EXPECT_TRUE(rig.companion.saveFailure().isEmpty());
    const auto saved = rig.store.loadState();
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, rig.companion.state());
    EXPECT_EQ(saved->tasks()[0].title, "Tea");
    EXPECT_EQ(saved->revision, 2);
}

// A real full disk: a 64 KiB tmpfs, where the test may mount one.
TEST(CompanionStore, AFullDiskLeavesThePreviousStateInPlace) {
    QTemporaryDir dir;
    const QString mountPoint = dir.filePath(QStringLiteral("small"));
    QDir().mkpath(mountPoint);
    if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
    } unmount{mountPoint};

    CompanionStore store(mountPoint + QStringLiteral("/data"));
    ASSERT_TRUE(store.saveState(stateWith(3)));
    const QByteArray before = contents(store.path(StoreFile::State));
    {
        // Most of the space taken by something else.
        QFile filler(mountPoint + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size()) {
        }
    }
    EXPECT_FALSE(store.saveState(stateWith(400)));
    EXPECT_EQ(contents(store.path(StoreFile::State)), before);
    EXPECT_FALSE(store.saveFailure().isEmpty());
    EXPECT_EQ(store.loadState()->tasks().size(), 3u);
}

}  // namespace
}  // namespace velmora

#include "companion/desktop/autostart.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace velmora {
namespace {

class AutostartTest : public ::testing::Test {
  protected:
    Autostart autostart(const QString& executable = QStringLiteral("/usr/bin/velmora")) {
        return Autostart({executable,
                          dir.filePath(QStringLiteral("config")),
                          {dir.filePath(QStringLiteral("etc-xdg"))}});
    }
    QString systemEntry() const {
        return dir.filePath(QStringLiteral("etc-xdg/autostart/velmora.desktop"));
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void write(const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // desktop-file-validate from desktop-file-utils, when installed, checks what we write.
    static void expectValidEntry(const QString& path) {
        const QString validator =
            QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        if (validator.isEmpty())
            return;
        QProcess process;
        process.start(validator, {path});
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
    }

    QTemporaryDir dir;
};

TEST_F(AutostartTest, EnablingWritesTheEntryAndDisablingRemovesIt) {
    Autostart a = autostart();
    EXPECT_FALSE(a.isEnabled());
    ASSERT_TRUE(a.setEnabled(true));
    EXPECT_EQ(a.entryPath(), dir.filePath(QStringLiteral("config/autostart/velmora.desktop")));
    EXPECT_TRUE(a.isEnabled());
    const QByteArray text = read(a.entryPath());
    EXPECT_TRUE(text.contains("\nExec=/usr/bin/velmora\n")) << text.toStdString();
    expectValidEntry(a.entryPath());

    ASSERT_TRUE(a.setEnabled(false));
    EXPECT_FALSE(QFile::exists(a.entryPath()));
    EXPECT_FALSE(a.isEnabled());
    // Switching off what is already off is not a failure.
    EXPECT_TRUE(a.setEnabled(false));
}

TEST_F(AutostartTest, QuotesTheProgramPathAsTheExecKeyRequires) {
    struct Case {
        const char* name;
        QString executable;
        QByteArray execLine;
    };
    const Case cases[] = {
        {"plain path", QStringLiteral("/home/ann/build/app/velmora"),
         "Exec=/home/ann/build/app/velmora"},
        {"space", QStringLiteral("/home/ann/My Apps/velmora"),
         "Exec=\"/home/ann/My Apps/velmora\""},
        // $ is escaped inside the quotes, and that backslash is then doubled by the string
        // rules of the format.
        {"dollar and quote", QStringLiteral("/opt/a$b\"c/velmora"),
         "Exec=\"/opt/a\\\\$b\\\\\"c/velmora\""},
        {"percent is doubled", QStringLiteral("/opt/100%/velmora"), "Exec=/opt/100%%/velmora"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Autostart a = autostart(c.executable);
        ASSERT_TRUE(a.setEnabled(true));
        EXPECT_TRUE(read(a.entryPath()).contains("\n" + c.execLine + "\n"))
            << read(a.entryPath()).toStdString();
        expectValidEntry(a.entryPath());
    }
}

// The package ships the same entry for administrators who start Velmora for everyone.
TEST_F(AutostartTest, WritesTheEntryThePackageShips) {
    const QString source = qEnvironmentVariable("VELMORA_SOURCE_DIR");
    ASSERT_FALSE(source.isEmpty());
    EXPECT_EQ(read(source + QStringLiteral("/packaging/velmora-autostart.desktop")).toStdString(),
              Autostart::entryText(QStringLiteral("velmora")).toStdString());
}

TEST_F(AutostartTest, RefusesAPathWithALineBreak) {
    Autostart a = autostart(QStringLiteral("/opt/evil\nHidden=true"));
    const DesktopResult result = a.setEnabled(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, DesktopErrorCode::WriteFailed);
    EXPECT_FALSE(QFile::exists(a.entryPath()));
}

// An administrator's system-wide entry starts Velmora for everyone; the user's switch must
// still turn it off, which takes a hiding entry of the same name.
TEST_F(AutostartTest, HidesASystemWideEntryWhenSwitchedOff) {
    write(systemEntry(), Autostart::entryText(QStringLiteral("/usr/bin/velmora")));
    Autostart a = autostart();
    EXPECT_TRUE(a.isEnabled());

    ASSERT_TRUE(a.setEnabled(false));
    EXPECT_FALSE(a.isEnabled());
    EXPECT_TRUE(read(a.entryPath()).contains("\nHidden=true\n"));
    expectValidEntry(a.entryPath());

    ASSERT_TRUE(a.setEnabled(true));
    EXPECT_TRUE(a.isEnabled());
    EXPECT_FALSE(read(a.entryPath()).contains("Hidden"));
}

TEST_F(AutostartTest, ReadsDisabledEntriesAsOff) {
    Autostart a = autostart();
    write(a.entryPath(),
          "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n"
          "X-GNOME-Autostart-enabled=false\n");
    EXPECT_FALSE(a.isEnabled());
    // A key of that name in another group does not count.
    write(a.entryPath(),
          "[Desktop Entry]\nType=Application\nName=Velmora\nExec=velmora\n"
          "[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(a.isEnabled());
}

TEST_F(AutostartTest, ReportsWhatCouldNotBeWrittenOrRemoved) {
    {
        // A file where the autostart folder should be.
        Autostart a = autostart();
        write(dir.filePath(QStringLiteral("config/autostart")), "not a folder");
        const DesktopResult result = a.setEnabled(true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, DesktopErrorCode::WriteFailed);
        EXPECT_FALSE(a.isEnabled());
        QFile::remove(dir.filePath(QStringLiteral("config/autostart")));
    }
    {
        // A folder in place of the entry cannot be removed as a file.
        Autostart a = autostart();
        write(a.entryPath() + QStringLiteral("/inside"), "x");
        const DesktopResult result = a.setEnabled(false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, DesktopErrorCode::RemoveFailed);
        EXPECT_FALSE(result.error().message.isEmpty());
    }
}

}  // namespace
}  // namespace velmora

// Test main of the test executables that need Qt's event loop: one QCoreApplication, and a
// private HOME and XDG folders so that no test can touch the user's files, settings or identity.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

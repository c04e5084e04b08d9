#include "kit/link/tls_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSslKey>
#include <QTemporaryDir>

#include "kit/link/testing/link_testing.h"
#include "kit/model/uuid.h"

namespace velmora {
namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 0777;
}

TEST(TlsIdentity, CreatesOncePrivatelyAndReadsBackTheSame) {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("a/b"));
    auto first = TlsIdentity::loadOrCreate(dir, QStringLiteral("Desk"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->privateKey.algorithm(), QSsl::Ec);
    EXPECT_EQ(first->privateKey.length(), 256);
    EXPECT_EQ(first->certificate.subjectInfo(QSslCertificate::CommonName),
              QStringList{QStringLiteral("Desk")});
    const QString file = QDir(dir).filePath(QString::fromLatin1(TlsIdentity::kFileName));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);

    auto second = TlsIdentity::loadOrCreate(dir, QStringLiteral("Other"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->certificate, first->certificate);
    EXPECT_EQ(certificateFingerprint(second->certificate).size(), 32);
    EXPECT_EQ(certificateFingerprint(second->certificate),
              certificateFingerprint(first->certificate));
}

// The key is a secret: a file widened by a copy is narrowed again; a damaged one is replaced
// rather than leaving the link without an identity.
TEST(TlsIdentity, NarrowsWidenedFilesAndReplacesDamagedOnes) {
    QTemporaryDir tmp;
    auto made = TlsIdentity::loadOrCreate(tmp.path(), QStringLiteral("Desk"));
    ASSERT_TRUE(made);
    const QString file = tmp.filePath(QString::fromLatin1(TlsIdentity::kFileName));
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    ASSERT_TRUE(TlsIdentity::loadOrCreate(tmp.path(), QStringLiteral("Desk")));
    EXPECT_EQ(modeOf(file), 0600u);

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("-----BEGIN CERTIFICATE-----\nnot base64\n");
    f.close();
    auto replaced = TlsIdentity::loadOrCreate(tmp.path(), QStringLiteral("Desk"));
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->certificate, made->certificate);
    EXPECT_EQ(modeOf(file), 0600u);

    // A well-formed identity with a key of another kind is replaced too: peers refuse it.
    for (const char* kind : {"RSA", "P-384"}) {
        SCOPED_TRACE(kind);
        const QByteArray foreign = testing::foreignIdentityPem(kind);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(foreign);
        f.close();
        auto kept = TlsIdentity::loadOrCreate(tmp.path(), QStringLiteral("Desk"));
        ASSERT_TRUE(kept);
        EXPECT_TRUE(hasP256Key(kept->certificate));
        EXPECT_FALSE(hasP256Key(QSslCertificate::fromData(foreign, QSsl::Pem).value(0)));
    }
}

TEST(TlsIdentity, ReportsAFolderItCannotCreate) {
    QTemporaryDir tmp;
    QFile blocker(tmp.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto r = TlsIdentity::loadOrCreate(tmp.filePath(QStringLiteral("file/sub")), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::NotEncodable);
}

TEST(TlsIdentity, HostFolderFollowsXdgConfigHome) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(TlsIdentity::hostDirectory(), QStringLiteral("/tmp/cfg/velmora"));
    qputenv("XDG_CONFIG_HOME", "");
    EXPECT_EQ(TlsIdentity::hostDirectory(), QDir::homePath() + QStringLiteral("/.config/velmora"));
    // A relative value would put the identity wherever the program happens to start.
    qputenv("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(userConfigFolder(QStringLiteral("velmora-display")),
              QDir::homePath() + QStringLiteral("/.config/velmora-display"));
    qputenv("XDG_CONFIG_HOME", saved);
}

TEST(DeviceId, KeptWhenItReadsAsAUuidAndMadeAgainOtherwise) {
    QTemporaryDir tmp;
    const QString dir = tmp.filePath(QStringLiteral("new/folder"));
    QString error;
    const QString first = loadOrCreateDeviceId(dir, &error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(Uuid::parse(first.toStdString()));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir + QStringLiteral("/device-id")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadOrCreateDeviceId(dir, &error), first);

    QFile garbage(dir + QStringLiteral("/device-id"));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly | QIODevice::Truncate));
    garbage.write("not an id\n");
    garbage.close();
    const QString second = loadOrCreateDeviceId(dir, &error);
    EXPECT_NE(second, first);
    EXPECT_TRUE(Uuid::parse(second.toStdString()));
    EXPECT_EQ(loadOrCreateDeviceId(dir, &error), second);

    // A folder that cannot be made: the identifier still works for this run, and says why.
    QFile blocker(tmp.filePath(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(Uuid::parse(
        loadOrCreateDeviceId(tmp.filePath(QStringLiteral("file/sub")), &error).toStdString()));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace velmora

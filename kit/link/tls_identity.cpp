#include "kit/link/tls_identity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

#include "kit/link/program_folders.h"
#include "kit/model/uuid.h"

namespace velmora {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Certificates are pinned, never validated, so the validity only has to outlast the device.
constexpr long kValiditySeconds = 100L * 365 * 24 * 3600;

QByteArray bioContents(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

Result<QByteArray> makePem(const QString& commonName) {
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return fail(ErrorCode::NotEncodable, "could not generate an EC P-256 key");

    X509Ptr cert(X509_new());
    if (!cert)
        return fail(ErrorCode::NotEncodable, "could not allocate a certificate");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return fail(ErrorCode::NotEncodable, "no random bytes for the serial number");
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* asn1Serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (!asn1Serial)
        return fail(ErrorCode::NotEncodable, "could not set the serial number");
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cn = (commonName.isEmpty() ? QStringLiteral("Velmora") : commonName).toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.constData()),
                               static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return fail(ErrorCode::NotEncodable, "could not sign the certificate");

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        return fail(ErrorCode::NotEncodable, "could not write the identity as PEM");
    return bioContents(bio.get());
}

bool isP256(EVP_PKEY* key) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1)
        return false;
    return OBJ_txt2nid(group) == NID_X9_62_prime256v1;
}

Result<TlsIdentity> fromPem(const QByteArray& pem) {
    // OpenSSL checks that the key is EC and belongs to the certificate; Qt then holds both.
    // Failed reads leave entries on the thread's error queue, where the TLS backend would
    // later mistake them for its own.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    BioPtr keyBio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    BioPtr certBio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!keyBio || !certBio)
        return fail(ErrorCode::DataCorrupted, "out of memory");
    PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!key || !cert || !isP256(key.get()) || X509_check_private_key(cert.get(), key.get()) != 1)
        return fail(ErrorCode::DataCorrupted, "not a certificate with its EC P-256 private key");
    const auto certs = QSslCertificate::fromData(pem, QSsl::Pem);
    QSslKey qtKey(pem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (certs.isEmpty() || certs.front().isNull() || qtKey.isNull())
        return fail(ErrorCode::DataCorrupted, "the TLS backend cannot read the identity");
    return TlsIdentity{certs.front(), qtKey};
}

}  // namespace

Result<TlsIdentity> TlsIdentity::generate(const QString& commonName) {
    auto pem = makePem(commonName);
    if (!pem)
        return Unexpected<Error>{pem.error()};
    return fromPem(*pem);
}

Result<TlsIdentity> TlsIdentity::loadOrCreate(const QString& dir, const QString& commonName) {
    const QString path = QDir(dir).filePath(QString::fromLatin1(kFileName));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        auto loaded = fromPem(file.readAll());
        file.close();
        if (loaded) {
            // A copy or an old umask may have widened it; the key is a secret.
            ::chmod(QFile::encodeName(path).constData(), 0600);
            return loaded;
        }
    }
    auto pem = makePem(commonName);
    if (!pem)
        return Unexpected<Error>{pem.error()};
    auto written = writePrivateFile(path, *pem);
    if (!written)
        return Unexpected<Error>{written.error()};
    return fromPem(*pem);
}

QString TlsIdentity::hostDirectory() {
    return programFolders(Program::Companion).config;
}

QString userConfigFolder(const QString& name) {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QLatin1Char('/') + name;
}

Result<bool> writePrivateFile(const QString& path, const QByteArray& contents) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return fail(ErrorCode::NotEncodable, "cannot create the folder " + dir.toStdString());
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp"));
    ::unlink(tmp.constData());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(ErrorCode::NotEncodable, "cannot create " + path.toStdString());
    qsizetype written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.constData() + written,
                                  static_cast<size_t>(contents.size() - written));
        if (n <= 0)
            break;
        written += n;
    }
    const bool ok = written == contents.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        return fail(ErrorCode::NotEncodable, "cannot write " + path.toStdString());
    }
    return true;
}

QString loadOrCreateDeviceId(const QString& dir, QString* error) {
    const QString path = QDir(dir).filePath(QStringLiteral("device-id"));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        if (const auto id = Uuid::parse(file.read(64).trimmed().toStdString()))
            return QString::fromStdString(id->string());
    }
    const QString id = QString::fromStdString(Uuid::random().string());
    if (!writePrivateFile(path, id.toUtf8() + '\n'))
        *error = QStringLiteral("could not save the device identifier in ") + path;
    return id;
}

QByteArray certificateFingerprint(const QSslCertificate& certificate) {
    if (certificate.isNull())
        return {};
    return certificate.digest(QCryptographicHash::Sha256);
}

bool hasP256Key(const QSslCertificate& certificate) {
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    const QByteArray der = certificate.toDer();
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return cert && isP256(X509_get0_pubkey(cert.get()));
}

}  // namespace velmora

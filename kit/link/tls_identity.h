#pragma once
// The persistent TLS identity of one side of the peer link: a self-signed EC P-256 certificate
// and its private key, kept together in one PEM file (peer-identity.pem) with mode 0600 in a
// folder the owner names. Made with OpenSSL on first use. Certificates are never checked against
// an authority; the host pins devices by the SHA-256 fingerprint of what they present.
// Thread: any; TlsIdentity is an immutable value.
// Failure: loadOrCreate() returns a Result; nothing here throws.

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include "kit/model/result.h"

namespace velmora {

struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey privateKey;

    // A fresh identity held only in memory. commonName goes into the certificate's subject.
    static Result<TlsIdentity> generate(const QString& commonName);

    // Reads <dir>/peer-identity.pem, or creates the folder (mode 0700) and the file (0600) when
    // the file is missing or does not read as a certificate with its EC key. A file found with
    // wider permissions is narrowed to 0600.
    static Result<TlsIdentity> loadOrCreate(const QString& dir, const QString& commonName);

    // The default folder of the host role: the companion's configuration folder
    // (programFolders() in program_folders.h).
    static QString hostDirectory();

    static constexpr const char* kFileName = "peer-identity.pem";
};

// $XDG_CONFIG_HOME/<name>, or ~/.config/<name> when that is unset or not an absolute path.
QString userConfigFolder(const QString& name);

// Writes a small secret or identifying file: its folder made (mode 0700) when missing, the file
// never readable by others (0600), synced, then renamed into place, so a crash leaves either the
// old file or the new one.
Result<bool> writePrivateFile(const QString& path, const QByteArray& contents);

// The identifier a device role keeps in <dir>/device-id: the one stored there when it reads as a
// UUID, else a new random one, saved with writePrivateFile(). A failure to save is described in
// *error; the identifier is returned all the same.
QString loadOrCreateDeviceId(const QString& dir, QString* error);

// SHA-256 of the DER form of a certificate, 32 raw bytes (empty for a null certificate).
QByteArray certificateFingerprint(const QSslCertificate& certificate);

// Whether the certificate's public key is an EC key on the P-256 curve, the only kind the link
// accepts from a peer.
bool hasP256Key(const QSslCertificate& certificate);

}  // namespace velmora

#pragma once
// What a user needs to decide about a server's own certificate: its SHA-256 fingerprint,
// subject, issuer and validity, and the fingerprint in the form `openssl x509 -fingerprint
// -sha256` prints it.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace imap {

struct CertificateInfo {
    QByteArray sha256;   // digest of the DER encoding, 32 bytes
    QString subject;     // one line, RFC 2253 order ("CN=localhost,O=Example")
    QString issuer;
    QDateTime notBefore;   // UTC
    QDateTime notAfter;
};

// None when the bytes are not one DER certificate.
std::optional<CertificateInfo> certificateInfoFromDer(const QByteArray& der);

// "AB:CD:...": upper-case hex pairs joined by colons.
QString fingerprintText(const QByteArray& sha256);
// The 32 bytes of a fingerprint given as 64 hex digits in either case, bare or as colon-
// separated pairs, optionally after openssl's "sha256 Fingerprint="; none for anything else (a wrong length, stray
// characters, odd grouping).
std::optional<QByteArray> parseFingerprint(const QString& text);

// Lines for the error window and the CLI: fingerprint, subject, issuer, validity, each
// ended by CR LF.
QString certificateDetailsText(const CertificateInfo& info);
// What a refused certificate adds to the failure text: its details, and where another
// certificate was trusted for that server, that one's fingerprint, so both can be compared.
QString certificateFailureText(const CertificateInfo& presented, const QList<QByteArray>& trustedSha256);

}   // namespace imap

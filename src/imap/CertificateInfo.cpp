/*
 * Turns a DER certificate into the few facts a user can judge, and those facts into text. Parsing
 * goes through OpenSSL, whose objects are freed before the result is returned, so the record holds
 * only Qt values. Fingerprints are raw digest bytes inside and become hex only for display;
 * parseFingerprint takes the displayed form back to bytes, so that comparisons are made on bytes.
 */
#include "imap/CertificateInfo.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <memory>

namespace imap {
namespace {

QString nameText(const X509_NAME* name) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Clearing ESC_MSB leaves non-ASCII letters as UTF-8 instead of backslash escapes, which is
    // why the buffer is decoded as UTF-8 below.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return {};
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating NUL, so it is copied by length before the
    // BIO goes.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, size);
}

QDateTime timeOf(const ASN1_TIME* time) {
    tm parts{};
    // Given a null time, ASN1_TIME_to_tm fills in the current time, hence the test before the
    // call.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    // tm counts years from 1900 and months from 0: 124 and 0 are January 2024.
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

}   // namespace

std::optional<CertificateInfo> certificateInfoFromDer(const QByteArray& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &bytes, der.size()), X509_free);
    // d2i_X509 moves bytes past what it parsed. Anything left over is refused, because the digest
    // below covers the whole input and would not be the certificate's own.
    if (!cert || bytes != reinterpret_cast<const unsigned char*>(der.constData()) + der.size())
        return std::nullopt;
    CertificateInfo info;
    info.sha256 = QCryptographicHash::hash(der, QCryptographicHash::Sha256);
    info.subject = nameText(X509_get_subject_name(cert.get()));
    info.issuer = nameText(X509_get_issuer_name(cert.get()));
    info.notBefore = timeOf(X509_get0_notBefore(cert.get()));
    info.notAfter = timeOf(X509_get0_notAfter(cert.get()));
    return info;
}

QString fingerprintText(const QByteArray& sha256) {
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

std::optional<QByteArray> parseFingerprint(const QString& text) {
    static const QRegularExpression bare(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    static const QRegularExpression paired(QStringLiteral("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$"));
    // The whole line openssl prints ("sha256 Fingerprint=AB:...") is taken as well.
    static const QRegularExpression label(QStringLiteral("^sha256 fingerprint="),
                                          QRegularExpression::CaseInsensitiveOption);
    // Trimming comes first, since the label is matched only at the very start.
    const QString trimmed = text.trimmed().remove(label);
    if (!bare.match(trimmed).hasMatch() && !paired.match(trimmed).hasMatch())
        return std::nullopt;
    return QByteArray::fromHex(trimmed.toLatin1());   // fromHex skips the colons
}

QString certificateDetailsText(const CertificateInfo& info) {
    const auto day = [](const QDateTime& t) {
        return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")) : QStringLiteral("unknown");
    };
    // One arg call with all the texts fills the places in a single pass; chained calls would also
    // replace a "%4" that stands in a subject or issuer.
    return QStringLiteral("SHA-256 fingerprint: %1\r\nSubject: %2\r\nIssuer: %3\r\nValid from %4 to %5\r\n")
        .arg(fingerprintText(info.sha256), info.subject, info.issuer, day(info.notBefore), day(info.notAfter));
}

QString certificateFailureText(const CertificateInfo& presented, const QList<QByteArray>& trustedSha256) {
    QString text;
    // "Changed" is said only when something was trusted and this certificate is not among it. One
    // that is trusted but still refused gets the plain heading.
    if (!trustedSha256.isEmpty() && !trustedSha256.contains(presented.sha256)) {
        text += QStringLiteral("The server's certificate has changed since you trusted it.\r\n");
        for (const QByteArray& trusted : trustedSha256)
            text += QStringLiteral("Trusted SHA-256 fingerprint: %1\r\n").arg(fingerprintText(trusted));
        text += QStringLiteral("Presented certificate:\r\n");
    } else {
        text += QStringLiteral("The server's certificate:\r\n");
    }
    return text + certificateDetailsText(presented);
}

}   // namespace imap

/*
 * Makes the random verifier and state of a browser sign-in and the verifier's SHA-256 challenge,
 * all as unpadded base64url text.
 */
#include "auth/Pkce.h"

#include "platform/Error.h"

#include <QCryptographicHash>

#include <openssl/rand.h>

namespace auth {
namespace {

QByteArray base64Url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray randomBytes(int count) {
    QByteArray bytes(count, '\0');
    // Anything but 1 means failure; throwing keeps the zero-filled buffer from going out as a
    // verifier or state.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw platform::Error(platform::ErrorKind::Connect, QStringLiteral("No random numbers for the sign-in."));
    return bytes;
}

}   // namespace

QByteArray makeCodeVerifier() {
    return base64Url(randomBytes(32));
}

QByteArray codeChallengeS256(const QByteArray& verifier) {
    return base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256));
}

QByteArray makeState() {
    return base64Url(randomBytes(16));
}

}   // namespace auth

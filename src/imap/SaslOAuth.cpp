/*
 * Stateless builders that join UTF-8 fields with ^A bytes and base64-encode the finished message
 * as a whole.
 */
#include "imap/SaslOAuth.h"

namespace imap {

QByteArray xoauth2InitialResponse(const QString& user, const QString& accessToken) {
    // The literal is split after \x01 because a hex escape would also swallow the "a" of "auth".
    return ("user=" + user.toUtf8() +
            "\x01"
            "auth=Bearer " +
            accessToken.toUtf8() + "\x01\x01")
        .toBase64();
}

QByteArray oauthBearerInitialResponse(const QString& user, const QString& host, quint16 port,
                                      const QString& accessToken) {
    // RFC 5801 saslname: "," and "=" inside the name are written =2C and =3D.
    QByteArray name = user.toUtf8();
    // "=" goes first: the other order would turn "a,b" into "a=2Cb" and then "a=3D2Cb".
    name.replace("=", "=3D").replace(",", "=2C");
    return ("n,a=" + name +
            ",\x01"
            "host=" +
            host.toUtf8() +
            "\x01"
            "port=" +
            QByteArray::number(port) +
            "\x01"
            "auth=Bearer " +
            accessToken.toUtf8() + "\x01\x01")
        .toBase64();
}

QByteArray oauthBearerErrorAcknowledgement() {
    // The one byte encodes to "AQ==".
    return QByteArray("\x01").toBase64();
}

}   // namespace imap

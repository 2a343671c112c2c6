#pragma once
// Initial client responses of the two OAuth2 SASL mechanisms IMAP servers offer, already
// base64-encoded for AUTHENTICATE.

#include <QByteArray>
#include <QString>

namespace imap {

// XOAUTH2 (Google's and Microsoft's): "user=" user ^A "auth=Bearer " token ^A ^A.
QByteArray xoauth2InitialResponse(const QString& user, const QString& accessToken);
// OAUTHBEARER (RFC 7628 3.1): the GS2 header with the authorization identity, then host,
// port and the bearer token, each closed by ^A, and a final ^A.
QByteArray oauthBearerInitialResponse(const QString& user, const QString& host, quint16 port,
                                      const QString& accessToken);
// What the client answers to the error challenge of a failed OAUTHBEARER exchange
// (RFC 7628 3.2.3): a lone ^A, so the server can send its tagged NO.
QByteArray oauthBearerErrorAcknowledgement();

}   // namespace imap

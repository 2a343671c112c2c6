#pragma once
// What the window (or the CLI) hands to the client for one connection attempt.

#include <QString>

namespace imap {

// Index order is the order of the TLS list in the window and the settings file.
enum class TlsMode { NoTls, Implicit, Explicit, Require };
// Index order is the order of the SSL list.
enum class SslMethod { SSLv2, SSLv23, SSLv3, TLSv1, TLSv1_1, TLSv1_2 };

struct ConnectionSettings {
    QString host;
    int port = 993;   // reduced modulo 65536 by the client
    QString user;
    QString password;
    // Non-empty: sign in with this OAuth2 access token (AUTHENTICATE OAUTHBEARER when the
    // server announces it, else XOAUTH2) instead of LOGIN with the password.
    QString accessToken;
    TlsMode tls = TlsMode::Implicit;
    SslMethod ssl = SslMethod::SSLv23;
};

}   // namespace imap

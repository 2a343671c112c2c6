#pragma once
// Signing in with OAuth2 tokens, shared by the window and the CLI: the access token is
// refreshed when it has expired, and once more when the server refuses it; a refused
// refresh means the user has to go through the browser again.

#include "auth/OAuthProvider.h"
#include "auth/TokenEndpoint.h"
#include "imap/ConnectionSettings.h"
#include "platform/Pump.h"

#include <functional>

namespace imap {
class ImapClient;
}

namespace connection {

enum class TokenSignIn {
    SignedIn,      // connected; `tokens` holds what worked (possibly refreshed)
    SignInAgain,   // the grant is gone (refresh refused, or a fresh token refused too)
};

// `connect` signs in with the settings it is given (ConnectAndList for the window, the
// client's connectAndLogin for the CLI); it must throw platform::Error on failure, with
// client.signInRefused() telling a refused token from a failed connection. Any failure
// other than a refused token is passed on. A refresh waits as `wait` says (a pump converts).
TokenSignIn connectWithTokens(imap::ImapClient& client, imap::ConnectionSettings settings,
                              const auth::OAuthProvider& provider, auth::TokenSet& tokens, const auth::TokenWait& wait,
                              const std::function<void(const imap::ConnectionSettings&)>& connect);

}   // namespace connection

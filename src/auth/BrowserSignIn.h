#pragma once
// The whole browser sign-in: PKCE and state, the loopback redirect, the system browser at
// the provider's authorization page, the code traded for tokens. The caller supplies the
// browser and the pump, so the window, the CLI and the tests drive it alike.

#include "auth/OAuthProvider.h"
#include "auth/TokenEndpoint.h"
#include "platform/Pump.h"

#include <QString>

#include <functional>

namespace auth {

struct BrowserSignInHooks {
    // Opens the address in the user's browser; false when no browser could be started.
    std::function<bool(const QString& address)> openBrowser;
    // Shown before the browser opens, so a terminal user can copy it (may be empty).
    std::function<void(const QString& address)> showAddress;
    platform::Pump pump;
    std::function<bool()> cancelled;   // a Disconnect or window close ends the wait
    int timeoutMs = 5 * 60 * 1000;     // time for the user to sign in at the provider
};

// Throws platform::Error (Connect): the provider is not set up (missingSetupText), the user
// or the provider refused, the wait ended, the token endpoint refused the code, or its ID
// token names another account than loginHint (notTheAccountText). The pump may throw to end
// any of the waits; `cancelled` ends them too.
TokenSet signInWithBrowser(const OAuthProvider& provider, const QString& loginHint, const BrowserSignInHooks& hooks);

// The grant belongs to another account than the one configured.
QString notTheAccountText(const QString& signedIn, const QString& expected);

// The text when a stored sign-in no longer works and the browser has to be used again.
QString signInAgainText();

}   // namespace auth

/*
 * Runs one sign-in from start to finish on the calling thread: check the provider, open the local
 * receiver, send the user to the authorization address, wait for the code and trade it for tokens.
 * The receiver, verifier and state live for a single call, so a further attempt starts with new
 * ones. Failures found here leave as exceptions, and tokens are returned just after the account
 * check.
 */
#include "auth/BrowserSignIn.h"

#include "auth/LoopbackReceiver.h"
#include "auth/Pkce.h"
#include "platform/Error.h"

namespace auth {

using platform::Error;
using platform::ErrorKind;

QString signInAgainText() {
    return QStringLiteral("The sign-in has expired or was revoked. Sign in again through the browser.");
}

// The two-argument arg() fills both markers in one pass, so a "%2" inside the first address would
// not be replaced.
QString notTheAccountText(const QString& signedIn, const QString& expected) {
    return QStringLiteral("The browser signed in as %1, not as %2. Nothing was kept; sign in again as %2.")
        .arg(signedIn, expected);
}

TokenSet signInWithBrowser(const OAuthProvider& provider, const QString& loginHint, const BrowserSignInHooks& hooks) {
    if (const QString missing = missingSetupText(provider); !missing.isEmpty())
        throw Error(ErrorKind::Connect, missing);
    if (!tokenAddressAllowed(provider.tokenUrl))
        throw Error(ErrorKind::Connect, QStringLiteral("The token address must use https: %1").arg(provider.tokenUrl));

    // Must exist before the address is built, because the redirect URI contains the port it was
    // given.
    LoopbackReceiver receiver;
    const QByteArray verifier = makeCodeVerifier();
    const QByteArray state = makeState();
    const QString address =
        authorizationAddress(provider, receiver.redirectUri(), state, codeChallengeS256(verifier), loginHint);
    if (hooks.showAddress)
        hooks.showAddress(address);
    // A browser that fails to open is tolerated when showAddress is set, since the user can then
    // open the address by hand.
    const bool opened = hooks.openBrowser && hooks.openBrowser(address);
    if (!opened && !hooks.showAddress)
        throw Error(ErrorKind::Connect, QStringLiteral("No web browser could be opened for the sign-in."));

    const QString code = receiver.waitForCode(state, hooks.pump, hooks.cancelled, hooks.timeoutMs);
    // The redirect URI has to equal the one in the authorization request, and the verifier has to
    // match the challenge sent there, or the provider rejects the code.
    const TokenReply reply =
        exchangeCode(provider, code, receiver.redirectUri(), verifier, TokenWait(hooks.pump, hooks.cancelled));
    if (!reply.granted)
        throw Error(ErrorKind::Connect, QStringLiteral("The sign-in was refused: %1").arg(reply.refusal));
    // PKCE does not stop another user's code, obtained with our challenge, from reaching the
    // receiver: where the provider names the account, it must be the one asked for.
    if (!loginHint.isEmpty() && !reply.tokens.idTokenEmail.isEmpty() &&
        reply.tokens.idTokenEmail.compare(loginHint.trimmed(), Qt::CaseInsensitive) != 0)
        throw Error(ErrorKind::Connect, notTheAccountText(reply.tokens.idTokenEmail, loginHint));
    return reply.tokens;
}

}   // namespace auth

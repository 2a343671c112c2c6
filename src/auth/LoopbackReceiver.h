#pragma once
// The redirect end of a browser sign-in (RFC 8252 7.3): a listener on 127.0.0.1 at a free
// port that waits, pumping, for the browser to bring back the authorization code.

#include "platform/Pump.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace auth {

// What one request on the redirect port means.
struct RedirectOutcome {
    enum class Kind {
        Ignore,    // another path (a favicon), a stray or forged request: answer it, keep waiting
        Code,      // the authorization code, with our state
        Refused,   // the provider's error redirect, with our state
    } kind = Kind::Ignore;
    QString code;
    QString errorText;   // "access_denied: The user declined." for Refused
};

// Reads the request line of `head` ("GET /?code=...&state=... HTTP/1.1"). Only a GET of "/"
// whose state equals `expectedState` counts (RFC 6749 10.12); anything else is ignored.
RedirectOutcome readRedirect(const QByteArray& head, const QByteArray& expectedState);

class LoopbackReceiver {
public:
    // Binds 127.0.0.1 port 0; throws platform::Error (Connect) when it cannot.
    LoopbackReceiver();
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    quint16 port() const { return m_port; }
    QString redirectUri() const;   // "http://127.0.0.1:<port>/"

    // Serves the browser until a redirect with `expectedState` arrives, and returns its code.
    // Several connections are served at once (browsers open spare ones). Waits in slices of
    // at most 250 ms with `pump` between them. Throws platform::Error (Connect) when the
    // provider refused, when `cancelled` returns true, or after `timeoutMs`.
    QString waitForCode(const QByteArray& expectedState, const platform::Pump& pump,
                        const std::function<bool()>& cancelled, int timeoutMs);

private:
    int m_listener = -1;
    quint16 m_port = 0;
};

}   // namespace auth

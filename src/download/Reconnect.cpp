/*
 * Brings a lost connection back by repeated attempts with growing waits. Reconnector::again()
 * drops the pending requests, then for each attempt takes a wait from reconnectDelay(), announces
 * it, connects and lets the caller reopen its session. A failed attempt's text goes through
 * saysThrottled() and so sets the pace of the next wait. The attempt count outlives a successful
 * call and returns to zero only through progressed().
 */
#include "download/Reconnect.h"

#include "download/MessageSource.h"
#include "platform/Error.h"

#include <algorithm>

namespace download {

std::chrono::milliseconds reconnectDelay(int attempt, bool throttled) {
    using std::chrono::seconds;
    // Attempt 3 gives step 2, so 4 s, or 60 s when throttled; the caps on the step keep the shift
    // small however high the count goes.
    const int step = std::clamp(attempt, 1, 16) - 1;
    if (throttled)
        return std::min<std::chrono::milliseconds>(seconds(15) * (1 << std::min(step, 3)), seconds(120));
    return seconds(1) * (1 << std::min(step, 4));
}

bool saysThrottled(const QString& serverText) {
    return serverText.contains(QLatin1String("[THROTTLED]"), Qt::CaseInsensitive) ||
           serverText.contains(QLatin1String("[UNAVAILABLE]"), Qt::CaseInsensitive) ||
           serverText.contains(QLatin1String("too many connections"), Qt::CaseInsensitive) ||
           serverText.contains(QLatin1String("too many simultaneous"), Qt::CaseInsensitive);
}

QString reconnectingText(std::chrono::milliseconds wait, int attempt, int attempts) {
    // Rounds up to whole seconds: 1500 ms reads as 2 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::milliseconds(999));
    return QStringLiteral("Connection lost; reconnecting in %1 s (attempt %2 of %3)...")
        .arg(seconds.count())
        .arg(attempt)
        .arg(attempts);
}

bool Reconnector::enabled() const {
    return m_hooks.attempts && m_hooks.attempts() > 0 && m_source.canReconnect();
}

bool Reconnector::again(const std::function<bool()>& reopen) {
    const int allowed = m_hooks.attempts ? m_hooks.attempts() : 0;
    if (allowed <= 0 || !m_source.canReconnect())
        return false;
    m_source.dropRequests();
    for (;;) {
        // With 5 allowed, the sixth pass ends here without waiting.
        if (++m_used > allowed)
            return false;
        const std::chrono::milliseconds wait = reconnectDelay(m_used, m_throttled);
        if (m_hooks.status)
            m_hooks.status(reconnectingText(wait, m_used, allowed));
        if ((m_hooks.wait && !m_hooks.wait(wait)) || (m_hooks.stopRequested && m_hooks.stopRequested())) {
            m_stopped = true;
            return false;
        }
        try {
            m_source.reconnect();
            // An error thrown by reopen is caught below like a failed connect and uses up this
            // attempt.
            if (!reopen())
                return false;
            m_throttled = false;
            return true;
        } catch (const platform::Error& e) {
            if (e.kind == platform::ErrorKind::Interrupted) {
                m_stopped = true;
                return false;
            }
            if (m_source.signInRefused())
                throw;
            m_throttled = saysThrottled(e.userText);
        }
    }
}

}   // namespace download

#pragma once
// How a run that lost its connection tries again: how many attempts, how long it waits
// before each, and what it says meanwhile.

#include <QString>

#include <chrono>
#include <functional>

namespace download {

// Attempts in a row when nothing else is asked for; an attempt after which a message came
// in starts the count again.
constexpr int kDefaultReconnectAttempts = 5;

// The wait before attempt `attempt` (from 1): 1, 2, 4, 8, 16 s, then 16 s each. A server
// that said it is busy (throttled) gets longer: 15, 30, 60, then 120 s each.
std::chrono::milliseconds reconnectDelay(int attempt, bool throttled);

// The server's words that ask a client to come back later rather than at once.
bool saysThrottled(const QString& serverText);

// "Connection lost; reconnecting in 4 s (attempt 2 of 5)..."
QString reconnectingText(std::chrono::milliseconds wait, int attempt, int attempts);

class MessageSource;

// Connects a source again after a lost connection, as often as allowed, waiting before
// each attempt and saying so.
class Reconnector {
public:
    struct Hooks {
        std::function<int()> attempts;   // allowed in a row; read at each loss
        // Waits before an attempt; false when the user's stop ended the wait.
        std::function<bool(std::chrono::milliseconds)> wait;
        std::function<void(const QString&)> status;
        std::function<bool()> stopRequested;   // optional
    };
    Reconnector(MessageSource& source, Hooks hooks) : m_source(source), m_hooks(std::move(hooks)) {}

    bool enabled() const;
    // Connects again, then `reopen` puts the session back where it was: false from it is the
    // server's word (a refused SELECT), which no further attempt mends. True when connected
    // and reopened; false when the attempts ran out, reopen refused, or the user's stop
    // ended a wait (stopped()). A sign-in the server refuses escapes as platform::Error.
    bool again(const std::function<bool()>& reopen);
    // Something new came over the connection: the next loss starts counting afresh.
    void progressed() { m_used = 0; }
    bool stopped() const { return m_stopped; }

private:
    MessageSource& m_source;
    Hooks m_hooks;
    int m_used = 0;             // attempts since the connection last brought something new
    bool m_throttled = false;   // the last attempt's answer asked to come back later
    bool m_stopped = false;
};

}   // namespace download

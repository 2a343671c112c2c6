#pragma once
// How a run that lost its connection tries again: how many attempts, how long it waits
// before each, and what it says meanwhile.

#include <QString>

#include <chrono>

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

}   // namespace download

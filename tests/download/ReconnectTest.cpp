/*
 * Pins down how long to wait before each new connection attempt, which server texts count as
 * throttling, and the status text that announces the wait.
 */
#include "download/Reconnect.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(Reconnect, WaitsGrowAndAServerThatAsksForPatienceGetsMore) {
    const struct {
        int attempt;
        bool throttled;
        // The wait doubles from 1 s to a cap of 16 s, or from 15 s to a cap of 120 s when
        // throttled: attempt 4 is 15 * 8 = 120. Attempt 40 would mean 39 doublings, far beyond 32
        // bits, and must still give the cap.
        std::chrono::milliseconds wait;
    } kCases[] = {
        {1, false, 1s}, {2, false, 2s}, {3, false, 4s}, {4, false, 8s},  {5, false, 16s}, {9, false, 16s},
        {1, true, 15s}, {2, true, 30s}, {3, true, 60s}, {4, true, 120s}, {5, true, 120s}, {40, true, 120s},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(download::reconnectDelay(c.attempt, c.throttled), c.wait) << c.attempt << ' ' << c.throttled;
}

TEST(Reconnect, ThrottlingWordsAreTheServersCodesAndItsTooManyConnections) {
    EXPECT_TRUE(download::saysThrottled(QStringLiteral("[THROTTLED] slow down")));
    EXPECT_TRUE(download::saysThrottled(QStringLiteral("NO [UNAVAILABLE] try later")));
    EXPECT_TRUE(download::saysThrottled(QStringLiteral("Too many connections from your IP")));
    // The word "connection" alone must not count as throttling, nor must just any code in
    // brackets.
    EXPECT_FALSE(download::saysThrottled(QStringLiteral("Connection reset by peer")));
    EXPECT_FALSE(download::saysThrottled(QStringLiteral("[AUTHENTICATIONFAILED] wrong password")));
}

TEST(Reconnect, StatusTextSaysTheWaitInWholeSecondsAndTheAttempt) {
    EXPECT_EQ(download::reconnectingText(4s, 2, 5),
              QStringLiteral("Connection lost; reconnecting in 4 s (attempt 2 of 5)..."));
    EXPECT_EQ(download::reconnectingText(120s, 4, 5),
              QStringLiteral("Connection lost; reconnecting in 120 s (attempt 4 of 5)..."));
}

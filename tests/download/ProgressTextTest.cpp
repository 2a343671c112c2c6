/*
 * Runs a table of download states through progressText and progressFigures and compares the status
 * line and the filled share of the bar.
 */
#include "download/ProgressText.h"

#include <gtest/gtest.h>

TEST(ProgressText, SizesRateAndTimeLeft) {
    const struct {
        const char* name;
        qint64 done, known;
        quint64 received, expected;
        // Time left follows from the pace: 3 messages in 1 s leave 24, hence 0:08.
        double seconds;
        const char* text;
        int permille;   // the bar
    } kCases[] = {
        {"nothing yet", 0, 27, 0, 0, 0.0, "0 of 27, 0 KB, 0 KB/s", 0},
        {"small messages read in KB", 3, 27, 4'200, 0, 1.0, "3 of 27, 5 KB, 5 KB/s, 0:08 left", 111},
        {"a large message moves the bar by bytes", 8, 27, 30'000'000, 60'000'000, 15.0,
         "8 of 27, 30.0 MB of 60.0 MB, 2.0 MB/s, 0:15 left", 500},
        {"done", 27, 27, 60'000'000, 60'000'000, 30.0, "27 of 27, 60.0 MB of 60.0 MB, 2.0 MB/s", 1000},
        {"one byte under a megabyte", 1, 1, 999'999, 999'999, 1.0, "1 of 1, 1000 KB of 1000 KB, 1000 KB/s", 1000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        download::DownloadProgress p;
        p.messagesDone = c.done;
        p.messagesKnown = c.known;
        p.bytesReceived = c.received;
        p.bytesExpected = c.expected;
        EXPECT_EQ(download::progressText(p, c.seconds), QString::fromUtf8(c.text));
        // Adding 0.5 rounds to the nearest permille: 3 of 27 gives 111. With 30 of 60 MB the bytes
        // decide and give 500, where 8 of 27 messages would give 296.
        EXPECT_EQ(int(download::progressFigures(p, c.seconds).share * 1000 + 0.5), c.permille);
    }
}

/*
 * Turns a run's counters and elapsed seconds into figures and one line of text for the user.
 * progressFigures() does the arithmetic, and progressText() words its result with sizeText() and
 * durationText(). Nothing is kept between calls, so the rate is an average over all the seconds
 * passed in, not the current speed.
 */
#include "download/ProgressText.h"

#include <algorithm>

namespace download {

QString sizeText(quint64 bytes) {
    if (bytes < 1000 * 1000)
        return QStringLiteral("%1 KB").arg((bytes + 999) / 1000);   // a started kilobyte counts
    return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
}

QString durationText(qint64 seconds) {
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

ProgressFigures progressFigures(const DownloadProgress& progress, double seconds) {
    ProgressFigures figures;
    // A call at the very start may pass 0 seconds, which the rate could not be divided by.
    seconds = std::max(seconds, 0.001);
    figures.bytesPerSecond = double(progress.bytesReceived) / seconds;
    const bool byBytes = progress.bytesExpected > 0;
    if (byBytes) {
        figures.share = std::clamp(double(progress.bytesReceived) / double(progress.bytesExpected), 0.0, 1.0);
        // At 10,000,000 of 25,000,000 bytes after 4 s the rate is 2,500,000 bytes/s, so 6 s are
        // left. With nothing received the rate is 0 and gives no estimate.
        if (progress.bytesReceived > 0 && progress.bytesExpected > progress.bytesReceived)
            figures.secondsLeft =
                qint64(double(progress.bytesExpected - progress.bytesReceived) / figures.bytesPerSecond + 0.5);
    } else if (progress.messagesKnown > 0) {
        figures.share = std::clamp(double(progress.messagesDone) / double(progress.messagesKnown), 0.0, 1.0);
        // The messages so far set the pace of the rest.
        if (progress.messagesDone > 0 && progress.messagesKnown > progress.messagesDone)
            figures.secondsLeft = qint64(
                seconds * double(progress.messagesKnown - progress.messagesDone) / double(progress.messagesDone) + 0.5);
    }
    return figures;
}

QString progressText(const DownloadProgress& progress, double seconds) {
    const ProgressFigures figures = progressFigures(progress, seconds);
    QString text = QStringLiteral("%1 of %2, %3")
                       .arg(progress.messagesDone)
                       .arg(progress.messagesKnown)
                       .arg(sizeText(progress.bytesReceived));
    // The larger count stands as the total, so the line never shows more received than expected.
    if (progress.bytesExpected > 0)
        text += QStringLiteral(" of ") + sizeText(std::max(progress.bytesExpected, progress.bytesReceived));
    text += QStringLiteral(", %1/s").arg(sizeText(quint64(figures.bytesPerSecond)));
    if (figures.secondsLeft)
        text += QStringLiteral(", ") + durationText(*figures.secondsLeft) + QStringLiteral(" left");
    return text;
}

}   // namespace download

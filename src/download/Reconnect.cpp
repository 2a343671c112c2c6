#include "download/Reconnect.h"

#include <algorithm>

namespace download {

std::chrono::milliseconds reconnectDelay(int attempt, bool throttled) {
    using std::chrono::seconds;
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
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::milliseconds(999));
    return QStringLiteral("Connection lost; reconnecting in %1 s (attempt %2 of %3)...")
        .arg(seconds.count())
        .arg(attempt)
        .arg(attempts);
}

}   // namespace download

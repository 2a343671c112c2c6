#pragma once
// How far a run is, by bytes where the sizes are known: the share done, the rate and the
// time left, and the sizes as a person reads them. The window's bar and the CLI's line.

#include "download/DownloadRun.h"

#include <QString>

#include <optional>

namespace download {

// "812 KB" below 1 MB (so a small message never reads "0.0 MB"), else "12.5 MB".
QString sizeText(quint64 bytes);

struct ProgressFigures {
    double share = 0;   // 0..1: by bytes when an expected total is known, else by messages
    double bytesPerSecond = 0;
    std::optional<qint64> secondsLeft;   // once the pace can be told
};
ProgressFigures progressFigures(const DownloadProgress& progress, double seconds);

// "8 of 27, 12.5 MB of 60.1 MB, 1.2 MB/s, 0:41 left"
QString progressText(const DownloadProgress& progress, double seconds);
// "0:41", "49:30"
QString durationText(qint64 seconds);

}   // namespace download

#pragma once
// quarvel-cli in-process: parse, resolve the account, list or download, report.
// main() supplies the real streams and environment; tests supply buffers.

#include "discovery/Discovery.h"
#include "download/DownloadRun.h"
#include "imap/Transport.h"
#include "platform/TerminalText.h"

#include <QIODevice>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace cli {

struct Streams {
    QIODevice& in;
    QIODevice& out;
    QIODevice& err;
    bool errIsTerminal = false;   // draw progress as one redrawn line
};

// What the tool takes from its surroundings, gathered by main() (tests set their own).
struct Surroundings {
    std::optional<QString> passwordVariable;   // QUARVEL_PASSWORD
    QString programFolder;                     // where the window's settings may sit
    QString configFolder;                      // the per-user config folder
    QString desktopFolder;
    QString executable;                        // for the version block
    const std::atomic<bool>* stop = nullptr;   // set by SIGINT/SIGTERM
    // Opens an address in the desktop's browser ("login"); unset where there is no desktop.
    std::function<bool(const QString&)> openBrowser;
    imap::TransportFactory transports;   // empty: TCP with the system's resolver
    discovery::Lookups lookups;          // the settings lookups; defaults: DNS and HTTPS for real
    // Waits before connecting again after a lost connection; false when a stop ended the
    // wait. Unset: the clock's wait, which a signal ends at once.
    std::function<bool(std::chrono::milliseconds)> reconnectWait;
};

// The live line on a terminal: messages done of those known, MB, rate, time left.
QString progressLine(const download::DownloadProgress& progress, double seconds);

// Every command prints outside text through the one escaping function.
using platform::printable;

// Exit statuses: 0 all downloaded (or signed in), 1 partial or interrupted, 2 usage, 3 connect, 4 stopped.
int run(const QStringList& arguments, Streams& streams, const Surroundings& surroundings);

}   // namespace cli

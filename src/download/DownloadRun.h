#pragma once
// The download run: every ticked mailbox is selected and its messages, in the chosen range,
// fetched one at a time and written to one .eml file each, in a folder per mailbox below
// the destination. Window-free: the window, the CLI and tests supply the inputs and the
// user's side.

#include "download/DownloadIndex.h"
#include "download/FileSystemCalls.h"
#include "download/MessageFileNaming.h"
#include "download/MessageSource.h"
#include "download/RunReport.h"

#include <QString>

#include <chrono>
#include <functional>

namespace download {

enum class BoxIcon { Warning, Error, Information };

// Where a run stands, for a progress bar or line.
struct DownloadProgress {
    qint64 messagesDone = 0;     // numbers taken: written, refused, failed or passed over
    qint64 messagesKnown = 0;    // over every ticked mailbox, as far as known now
    quint64 bytesReceived = 0;   // message bytes received so far
    // The sizes the server announced for the messages begun, plus their mean for each
    // number still ahead; 0 while no size is known.
    quint64 bytesExpected = 0;
};

// The user's side of a run.
class DownloadUi {
public:
    virtual ~DownloadUi() = default;
    virtual void setStatusText(const QString& text) = 0;
    // Modal, one OK button; returns when closed. Line breaks in text are single CRs.
    virtual void showMessageBox(const QString& text, const QString& caption, BoxIcon icon) = 0;
    // Lets the window handle its pending input and painting. Re-entrancy: any handler may
    // run here, including one that disconnects or empties the mailbox list.
    virtual void pump() = 0;
    virtual void setBusy(bool busy) = 0;
    // The closing box: its text as showMessageBox takes it, and one line per mailbox for a
    // "Show Details..." part. Without one, the box alone.
    virtual void showClosingBox(const QString& text, const QString& caption, BoxIcon icon, const QString& details) {
        (void)details;
        showMessageBox(text, caption, icon);
    }
    // At every message and, while a message comes in, every 100 ms or so; between pumps.
    virtual void showProgress(const DownloadProgress&) {}
    // Waits before connecting again after a lost connection; the user's stop ends the wait
    // at once (false). Without one, no wait.
    virtual bool waitToReconnect(std::chrono::milliseconds wait) {
        (void)wait;
        return true;
    }
};

// Live inputs: each is called afresh whenever the run needs the value, so a change made
// while the run pumps events takes effect at its next step.
struct DownloadInputs {
    std::function<QString()> destination;        // read once, at the start; used as typed
    std::function<qint64()> rowCount;            // the mailbox list, read before every row
    std::function<QString(qint64)> rowCaption;   // the mailbox name as listed
    std::function<bool(qint64)> rowTicked;
    std::function<qint64(qint64)> rowMessageCount;   // as listed; optional, counts a refused SELECT
    std::function<bool()> rangeOn;                   // Start and Stop apply only while on
    std::function<qint64()> rangeStart;              // within the spin fields' bounds (app::kRangeMin..kRangeMax)
    std::function<qint64()> rangeStop;               // likewise
    std::function<FileNameStyle()> style;            // read for every message
    std::function<bool()> stopRequested;             // optional; checked between messages
    // Optional (unset: off), read when a mailbox's walk begins. "Leave messages unread":
    // EXAMINE and BODY.PEEK[], so no flag changes on the server; off: SELECT and RFC822.
    std::function<bool()> leaveUnread;
    // "Skip messages already downloaded": messages the folder's index vouches for are
    // neither fetched nor written.
    std::function<bool()> skipDownloaded;
    // Optional (unset: off). On: one FETCH at a time, each sent after the previous answer,
    // for servers that mishandle pipelining. Read when a mailbox's walk begins.
    std::function<bool()> oneAtATime;
    // Optional (unset: 0). A lost connection is made again, the mailbox opened again and the
    // walk continued by UID, after at most this many attempts in a row; 0: the walk ends
    // there, the rest not downloaded. Read at each loss.
    std::function<int()> reconnectAttempts;
    // Optional (unset: off), read once. "Download each message once": where the server gives
    // message ids, a message already on disk in the destination is placed in a further
    // folder as a hard link to that file (a copy where links fail) instead of being fetched.
    std::function<bool()> linkDuplicates;
    // Optional (unset: an account with no name). Whose mail it is, read once: the folders'
    // indexes vouch for this account's messages only.
    std::function<IndexAccount()> account;
};

// Bounds of the pipelined walk: requests in flight, and the bytes they are expected to
// bring (from the mean size so far) before they are written. Small messages over a long
// round trip need many requests to keep the link busy: at +20 ms the 2000-message bench
// corpus (58 KB on average) needed more than 128 to match a single FETCH 1:*.
constexpr std::size_t kMaxMessagesInFlight = 512;
constexpr std::size_t kFirstMessagesInFlight = 4;   // until a size is known
constexpr quint64 kMaxBytesInFlight = 32 * 1024 * 1024;

// Index lines held before the files they name are flushed (one syncfs) and the lines
// appended; at the latest when a mailbox's walk ends. What a kill costs: these files are
// fetched again by the next run, which keeps the copies already there (no second file).
constexpr qsizetype kIndexLinesPerSync = 1000;

// Mailboxes whose commands may be on their way before their turn, besides the window's
// bound on their FETCHes.
constexpr std::size_t kMaxMailboxesAhead = 128;

// Figures of one run, filled as it goes (so they stand also when an error escapes).
struct DownloadResult {
    qint64 mailboxesVisited = 0;
    qint64 filesWritten = 0;    // files that hold a whole message under their final name
    qint64 notDownloaded = 0;   // refused or failed fetches, numbers passed over, refused mailboxes
    quint64 bytesWritten = 0;
    bool stopped = false;              // stopRequested ended the run; no closing box was shown
    bool destinationMissing = false;   // no folder there and none could be made: nothing was done
    qint64 skipped = 0;                // already downloaded: neither fetched nor counted as not downloaded
    qint64 filesLinked = 0;            // of filesWritten: hard links to a file already on disk
    qint64 filesCopied = 0;            // of filesWritten: local copies of such a file
    RunReport report;                  // per ticked mailbox, in walk order
};

// Runs the download. Errors that escape (an empty destination, a selection on a lost
// connection, a file that cannot be written or flushed) are platform::Error; the busy state
// is off by then and every file written before stays. calls: the file system's, by default.
void RunDownload(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui, DownloadResult& result,
                 FileSystemCalls calls = {});
DownloadResult RunDownload(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui);

// Texts of the run, each built in one place.
QString retrievingText(const QString& mailbox);
QString downloadingText(qint64 number, qint64 count, const QString& mailbox);
QString messageErrorText(qint64 number, const QString& error);
QString closingText(qint64 filesWritten, qint64 notDownloaded, qint64 reconnects = 0);

// Makes path and each missing parent, private (0700); what exists stays as it is.
void makePrivatePath(const QString& path);

// How many message numbers a walk from its first number takes: range on or off, Start,
// Stop and the message count as they stand.
qint64 walkLength(bool rangeOn, qint64 start, qint64 stop, qint64 count);

// The longest file name written, in UTF-8 bytes: the file system's 255 less room for the
// longest " (n)" a collision can add.
constexpr qsizetype kMaxFileNameBytes = 255 - 22;

}   // namespace download

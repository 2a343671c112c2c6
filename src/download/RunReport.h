#pragma once
// What a run did per ticked mailbox, for the closing box's details, the CLI's lines and
// its --report file.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace download {

// Messages first to last (one message: first == last) that the run did not download, and
// why, as the user reads it. Kept as runs, so a mailbox that claims two thousand million
// messages and then drops the connection costs one entry, not one per number.
struct MessageFailure {
    qint64 first = 0;
    qint64 last = 0;
    QString reason;

    qint64 count() const { return last - first + 1; }
};

// The reasons the run itself gives; a refusal gives the server's own text.
QString noLongerOnServerReason();   // "no longer on the server"
QString connectionLostReason();     // "connection lost"
QString refusedReason();            // "refused by the server", when the server says no more
QString runStoppedReason();         // "run stopped"

struct MailboxReport {
    QString name;               // as listed
    QString folder;             // the folder its files go to
    qint64 onServer = 0;        // messages in the mailbox (the listed count when refused)
    qint64 written = 0;         // files this run wrote
    qint64 skipped = 0;         // already downloaded: neither fetched nor written
    qint64 notDownloaded = 0;   // refused or failed fetches, numbers passed over
    // The messages of notDownloaded, in the order the run gave up on them (a refused
    // mailbox has none: it is not downloaded as a whole).
    std::vector<MessageFailure> failures = {};
    // Not opened at all: the server's text when it refused the SELECT or EXAMINE, or the
    // mailbox is one the list marked as holding no messages (\Noselect, \NonExistent).
    std::optional<QString> refused = std::nullopt;
    bool notSelectable = false;
    // The run ended before this mailbox's turn (its count is the listed one where known).
    bool notReached = false;
    qint64 linked = 0;   // of written: hard links to a file of the message already on disk
    qint64 copied = 0;   // of written: local copies of such a file (no links there)

    bool opened() const { return !refused && !notSelectable; }
};

// Adds messages first..last of `reason` to the mailbox's failures and its notDownloaded,
// joining the run before when it ends next to them with the same reason.
void addFailure(MailboxReport& mailbox, qint64 first, qint64 last, const QString& reason);

// How a run ended, so that a script can tell a finished run from one cut short.
enum class RunEnding {
    Complete,         // every mailbox asked for was walked to its end
    Stopped,          // the user's stop or a signal
    ConnectionLost,   // the connection went and the run could not go on
    Error,            // another error ended it (a file that could not be written, ...)
    OutOfMemory,
};
QString runEndingWord(RunEnding ending);   // "complete", "stopped", "connection lost", "error", "out of memory"

struct RunReport {
    std::vector<MailboxReport> mailboxes;
    RunEnding ended = RunEnding::Complete;
    QString error;                 // the error's text when one ended the run
    quint64 bytesFetched = 0;      // message bytes received from the server
    quint64 bytesNotFetched = 0;   // bytes of the files placed from files already on disk
    qint64 reconnects = 0;         // lost connections after which the run went on

    qint64 written() const;
    qint64 notDownloaded() const;
    qint64 mailboxesNotOpened() const;   // refused or not selectable
};

// {"mailboxes":[{"name":..., "folder":..., "on_server":..., "written":..., "skipped":...,
// "not_downloaded":..., "linked":..., "copied":..., "failures":[{"number":..., "reason":...}, {"first":..., "last":...,
// "reason":...}], "refused":..., "not_selectable":true, "not_reached":true}], "written":..., "not_downloaded":...,
// "mailboxes_not_downloaded":..., "bytes_fetched":..., "bytes_not_fetched":..., "ended":..., "reconnects":...,
// "error":...}, in that order, UTF-8, one line. "linked" and "copied" only for a mailbox that placed files from files
// on disk, the bytes only for a run that did. A failure of one message has "number", a run of several "first" and
// "last". "failures", "refused", "not_selectable", "not_reached", "mailboxes_not_downloaded", "reconnects" and "error"
// only where there is something to say.
QByteArray reportJson(const RunReport& report);

// "INBOX: 120 on the server, 3 written, 117 already there, 0 not downloaded" (with
// " (2 linked, 1 copied)" after "written" when files were placed from files on disk), then for a
// mailbox not opened why (" (the server refused to select it: <text>)", " (it cannot be
// selected)", " (not reached: the run ended before it)"). Control characters of a server's mailbox name or text show as
// "?", so neither can steer a terminal.
QString mailboxReportLine(const MailboxReport& mailbox);

// "1200 bytes fetched, 3400 bytes already on disk not fetched again": what placing messages
// from files already on disk saved; reportDetailsText ends with it when anything was saved.
QString savedBytesLine(const RunReport& report);

// "Message 3 in INBOX not downloaded: no longer on the server", the texts as given.
QString messageFailureText(const QString& mailbox, qint64 number, const QString& reason);

// A line per failure of the mailbox; a run of numbers that
// failed for the same reason is one line ("Messages 4 to 9 in INBOX not downloaded:
// connection lost"), so a connection lost early in a large mailbox is not a line per number.
// show makes a mailbox name or a reason safe to print (default: control characters as "?").
QStringList messageFailureLines(const MailboxReport& mailbox, const std::function<QString(const QString&)>& show = {});

// One mailboxReportLine per mailbox, each followed by its messageFailureLines, CR between
// them (the message box's line break).
QString reportDetailsText(const RunReport& report);

}   // namespace download

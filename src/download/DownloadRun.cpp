#include "download/DownloadRun.h"

#include "download/DuplicateLinks.h"
#include "download/LeftoverFiles.h"
#include "download/MailboxBackup.h"
#include "download/MailboxChanges.h"
#include "download/MessageFileWriter.h"
#include "download/Reconnect.h"
#include "mail/MessageHeaders.h"
#include "platform/Error.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <utility>

namespace download {

namespace {

// The range as it stands now. The walk reads it afresh at every step, so a change made
// while the run pumps events takes effect at the next number.
struct RangeNow {
    bool on = false;
    qint64 start = 1;
    qint64 stop = 0;

    static RangeNow read(const DownloadInputs& in) { return RangeNow{in.rangeOn(), in.rangeStart(), in.rangeStop()}; }
    // Start above Stop: the walk goes down from Start to Stop.
    bool downward() const { return on && start > stop; }
    qint64 first() const { return on ? start : 1; }
    // How many numbers a walk still takes from `number` on, count being the message count.
    qint64 remainingFrom(qint64 number, qint64 count) const {
        if (number < 1 || number > count)
            return 0;
        if (downward())
            return number >= stop ? number - stop + 1 : 0;
        const qint64 last = on ? std::min(stop, count) : count;
        return std::max<qint64>(0, last - number + 1);
    }
};

// Where the walk of one mailbox stands: the next number to take, whether the range has run
// out, and what remains, each with the range as it stands when asked. After a lost
// connection the walk goes on with a list: the numbers, in the mailbox as opened again, of
// the messages it had not yet taken.
class WalkRange {
public:
    explicit WalkRange(const DownloadInputs& in) : m_in(&in), m_next(RangeNow::read(in).first()) {}

    qint64 next() const { return m_listed.empty() ? m_next : m_listed.front(); }
    // A number is left to take among `count` messages (numbers start at 1: a Stop below 1
    // ends the walk at once).
    bool hasNext(qint64 count) const {
        if (!m_listed.empty())
            return m_listed.front() <= count;
        return !m_ended && m_next >= 1 && m_next <= count;
    }
    qint64 remaining(qint64 count) const {
        return qint64(m_listed.size()) + (m_ended ? 0 : RangeNow::read(*m_in).remainingFrom(m_next, count));
    }
    // Each run of numbers not yet taken, lowest first within a run.
    template <typename Take>
    void forEachRest(qint64 count, Take take) const {
        for (const qint64 number : m_listed)
            take(number, number);
        const RangeNow range = RangeNow::read(*m_in);
        const qint64 left = m_ended ? 0 : range.remainingFrom(m_next, count);
        if (left > 0)
            range.downward() ? take(m_next - left + 1, m_next) : take(m_next, m_next + left - 1);
    }
    // Moves on by one number, with the range as it stands now.
    void advance() {
        if (!m_listed.empty()) {
            m_listed.pop_front();
            return;
        }
        const RangeNow range = RangeNow::read(*m_in);
        const bool downward = range.downward();
        m_next += downward ? -1 : 1;
        if ((range.on && !downward && m_next > range.stop) || (downward && m_next < range.stop))
            m_ended = true;
    }
    // The walk goes on with `numbers`, in this order; then, when `onward` is given, with the
    // numbers from there on (mail that arrives later), else it ends.
    void continueWith(std::deque<qint64> numbers, std::optional<qint64> onward) {
        m_listed = std::move(numbers);
        m_ended = !onward;
        m_next = onward.value_or(0);
    }
    // The walk begins again from the range's first number.
    void restart() { continueWith({}, RangeNow::read(*m_in).first()); }

private:
    const DownloadInputs* m_in;
    qint64 m_next;
    bool m_ended = false;
    std::deque<qint64> m_listed;
};

// The UIDs of an answer that brought them with the sizes.
std::optional<std::vector<quint32>> uidsOf(const std::optional<std::vector<imap::MessageIdEntry>>& entries) {
    if (!entries)
        return std::nullopt;
    std::vector<quint32> uids;
    uids.reserve(entries->size());
    for (const imap::MessageIdEntry& entry : *entries)
        uids.push_back(entry.uid);
    return uids;
}

class Run {
public:
    Run(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui, DownloadResult& result,
        const QString& destination, FileSystemCalls calls)
        : m_in(inputs), m_source(source), m_ui(ui), m_result(result), m_destination(destination),
          m_localOffsetSeconds(mail::currentLocalOffsetSeconds()), m_writer(std::move(calls)),
          m_account(inputs.account ? inputs.account() : IndexAccount{}),
          m_links(inputs.linkDuplicates && inputs.linkDuplicates(), destination, m_account),
          m_reconnector(source, Reconnector::Hooks{
                                    [this] { return attempts(); },
                                    [this](std::chrono::milliseconds wait) { return m_ui.waitToReconnect(wait); },
                                    [this](const QString& text) {
                                        m_ui.setStatusText(text);
                                        m_ui.pump();
                                    },
                                    [this] { return stopRequested(); },
                                }) {
        m_progressClock.start();
    }

    void walkRows() {
        try {
            askWhatChanged();
        } catch (...) {
            noteNotReached(0);
            throw;
        }
        // The round's counts let the next mailboxes' commands go out before this one's last
        // answer is in: none of it one at a time.
        m_lookahead = !m_statuses.isEmpty() && m_source.canRequestOpen() && !(m_in.oneAtATime && m_in.oneAtATime());
        qint64 row = 0;
        try {
            for (; row < m_in.rowCount(); ++row) {
                if (stopRequested())
                    break;
                if (m_in.rowTicked(row))
                    takeMailbox(row);
                if (m_result.stopped) {
                    ++row;
                    break;
                }
            }
            settleAhead();   // sent for mailboxes the run did not reach
        } catch (...) {
            noteNotReached(row + 1);
            try {
                settleAhead();
            } catch (...) {
            }
            throw;
        }
        noteNotReached(row);
    }

    // The run ended before the ticked mailboxes from `row` on (to `end`): each still gets its
    // row, with what the list showed for it as not downloaded.
    void noteNotReached(qint64 row, std::optional<qint64> end = std::nullopt) {
        try {
            for (; row < end.value_or(m_in.rowCount()); ++row) {
                const QString name = m_in.rowCaption(row);
                if (!m_in.rowTicked(row) || !m_source.selectable(name))
                    continue;
                MailboxReport& report = m_result.report.mailboxes.emplace_back(
                    MailboxReport{name, m_destination + QLatin1Char('/') + mailboxFolderName(name)});
                report.notReached = true;
                passOverListed(report, row, runStoppedReason());
            }
        } catch (const std::bad_alloc&) {
        }
    }

    // The run ended as the mailbox at `row` was opened. Without a count from the round or
    // the list, nothing is passed over and its row would read as an empty mailbox walked to
    // its end: it says instead that the run ended before it.
    void noteNeverOpened(MailboxReport& report, qint64 row) {
        if (!knownCount(row))
            report.notReached = true;
    }

    // The whole walk of a mailbox as listed, for one that was never walked.
    void passOverListed(MailboxReport& report, qint64 row, const QString& reason) {
        const std::optional<qint64> count = knownCount(row);
        if (!count)
            return;
        report.onServer = *count;
        passOver(report, WalkRange(m_in), report.onServer, reason);
    }

    // The mailbox's message count before it is opened: from the run's STATUS round, else as
    // the list showed it.
    std::optional<qint64> knownCount(qint64 row) {
        const auto status = m_statuses.constFind(m_in.rowCaption(row));
        if (status != m_statuses.constEnd())
            return status->messages;
        if (m_in.rowMessageCount)
            return m_in.rowMessageCount(row);
        return std::nullopt;
    }

    // One round asks every ticked mailbox's state before any is opened, with skipping on, for
    // a pipelined walk of more than one, or where it tells the sizes: an empty one (and,
    // skipping, an unchanged one)
    // is then never opened, the progress knows the totals, and the next mailboxes' commands
    // can go out ahead.
    void askWhatChanged() {
        const bool skipDownloaded = m_in.skipDownloaded && m_in.skipDownloaded();
        const bool oneAtATime = m_in.oneAtATime && m_in.oneAtATime();
        if (!skipDownloaded && oneAtATime)
            return;
        QStringList names;
        QSet<QString> seen;
        for (qint64 row = 0; row < m_in.rowCount(); ++row) {
            const QString name = m_in.rowCaption(row);
            if (m_in.rowTicked(row) && m_source.selectable(name) && !seen.contains(name)) {
                seen.insert(name);
                names << name;
            }
        }
        // Without skipping, the round is for the walk across mailboxes, and for the bytes
        // ahead where it tells them: one mailbox needs none otherwise.
        if (names.isEmpty() || (!skipDownloaded && names.size() < 2 && !m_source.statusTellsSizes()))
            return;
        const std::vector<std::optional<MailboxStatus>> statuses = m_source.mailboxStatuses(names, oneAtATime);
        if (statuses.empty())
            return;   // the source cannot ask
        for (std::size_t i = 0; i < statuses.size() && qsizetype(i) < names.size(); ++i) {
            if (!statuses[i])
                continue;
            m_statuses.insert(names[qsizetype(i)], *statuses[i]);
            // Decided again at its turn; here only so that its bytes are not expected.
            const QString folder = m_destination + QLatin1Char('/') + mailboxFolderName(names[qsizetype(i)]);
            if (skipDownloaded && statuses[i]->messages > 0 &&
                unchangedSinceLastRun(folder, m_account, names[qsizetype(i)], *statuses[i]))
                m_unchanged.insert(names[qsizetype(i)]);
        }
        noteLater(-1);
        reportProgress(true);
    }

    bool connectionLost() const { return m_connectionLost; }

    void syncWritten() {
        // A failure found while waiting for the writer still leaves the files written
        // reaching the disk before it is shown.
        std::exception_ptr failed;
        try {
            finishWrites(true);
        } catch (...) {
            failed = std::current_exception();
            finishWritesQuietly(true);
        }
        m_writer.syncWritten();
        if (failed)
            std::rethrow_exception(failed);
    }
    // On the way out of a failure: what can still be written is, and reaches the disk.
    void syncWrittenQuietly() {
        try {
            syncWritten();
        } catch (...) {
        }
    }

private:
    // One message asked for: its bytes go to its temporary file, counted for the progress.
    class InFlight : public imap::LiteralSink {
    public:
        InFlight(Run& run, qint64 number, const QString& folder)
            : number(number), folder(folder), file(run.m_writer.begin(folder, run.writesBehind())), m_run(run) {}
        void begin(std::uint64_t size) override {
            if (resuming) {
                // The rest of a message cut short: exactly what was first announced is left,
                // else the message changed (or the server counts otherwise) and is asked whole.
                mismatch = mismatch || file->size() + size != total;
                return;
            }
            total = size;
            if (!m_announced) {
                m_announced = true;
                m_run.m_bytesAnnounced += size;
                ++m_run.m_messagesAnnounced;
            }
            m_run.m_progress.bytesReceived -= file->size();
            file->begin(size);
        }
        void append(const char* data, std::size_t size) override {
            if (mismatch)
                return;
            file->append(data, size);
            m_run.m_progress.bytesReceived += size;
            m_run.reportProgress(false);
        }
        // Asks for this message again whole, as a fresh file; the bytes the dropped one held
        // (a start the rest did not fit) no longer count.
        void restart() {
            if (file)
                m_run.m_progress.bytesReceived -= std::min(m_run.m_progress.bytesReceived, file->size());
            file = m_run.m_writer.begin(folder, m_run.writesBehind());
            resuming = false;
            mismatch = false;
            m_announced = true;
        }
        const qint64 number;
        const QString folder;
        std::unique_ptr<PendingMessage> file;
        quint64 total = 0;         // the literal size the message was announced with
        quint64 resumedFrom = 0;   // bytes the file held when this request asked for the rest
        bool resuming = false;     // asked from resumedFrom on, into a file that holds the start
        bool mismatch = false;     // the rest did not fit the start: its bytes are dropped
        bool presumed = false;     // asked before its mailbox was open, on the round's count

    private:
        Run& m_run;
        bool m_announced = false;
    };
    using Queue = std::deque<std::unique_ptr<InFlight>>;

    bool stopRequested() {
        if (m_in.stopRequested && m_in.stopRequested())
            m_result.stopped = true;
        return m_result.stopped;
    }

    void reportProgress(bool always) {
        if (!always && m_progressClock.elapsed() < 100)
            return;
        m_progressClock.restart();
        // A message handed to the writer's thread is done for the progress, as it is for the
        // walk; the result counts it once its file is there.
        const qint64 written = m_result.filesWritten + qint64(m_writer.behind());
        m_progress.messagesDone = written + m_result.notDownloaded + m_result.skipped;
        const qint64 ahead = (m_walkAhead ? m_walkAhead() + m_inHand : 0) + m_laterListed;
        m_progress.messagesKnown = m_progress.messagesDone + std::max<qint64>(ahead, 0);
        const qint64 begun = std::max<qint64>(0, m_messagesAnnounced - m_taken);
        const qint64 unsized = std::max<qint64>(0, m_progress.messagesKnown - m_progress.messagesDone - begun);
        const quint64 runMean = m_messagesAnnounced > 0 ? m_bytesAnnounced / quint64(m_messagesAnnounced) : 0;
        if (m_currentBytes) {
            // This mailbox's bytes to come as its sizes told them, the later ones' as the round
            // told them or at the run's mean.
            const quint64 here = m_bytesAnnounced - m_announcedBefore;
            const quint64 later = m_laterBytes ? *m_laterBytes : runMean * quint64(std::max<qint64>(0, m_laterListed));
            m_progress.bytesExpected = m_bytesAnnounced + (*m_currentBytes > here ? *m_currentBytes - here : 0) + later;
        } else if (m_laterBytes) {
            // The later mailboxes' bytes as the round told them; this one's still ahead at
            // its own mean, or the run's.
            const qint64 here = std::max<qint64>(0, unsized - m_laterListed);
            const quint64 mean = m_currentMean.value_or(runMean);
            m_progress.bytesExpected = m_bytesAnnounced + mean * quint64(here) + *m_laterBytes;
        } else if (m_messagesAnnounced > 0) {
            m_progress.bytesExpected = m_bytesAnnounced + runMean * quint64(unsized);
        }
        m_ui.showProgress(m_progress);
    }

    // Where the sizes came with the ids or the UIDs: the bytes the walk of the mailbox just
    // opened will fetch, so the progress knows them before its first body. Not counted: what
    // the index names (its files are looked at only as the walk comes to them), what a file on
    // disk holds by its id, a message shown twice.
    void noteBytesToFetch(const MailboxBackup& backup, qint64 count,
                          const std::optional<std::vector<imap::MessageIdEntry>>& uidsAndSizes) {
        const auto sizeOf = [&](qint64 number) -> std::optional<quint64> {
            if (const std::optional<quint64> size = m_links.size(number))
                return size;
            if (uidsAndSizes && number >= 1 && number <= qint64(uidsAndSizes->size()))
                return (*uidsAndSizes)[std::size_t(number - 1)].size;
            return std::nullopt;
        };
        if (count <= 0 || !sizeOf(1))
            return;
        quint64 bytes = 0;
        bool sized = true;
        QSet<QByteArray> ids;
        WalkRange(m_in).forEachRest(count, [&](qint64 first, qint64 last) {
            for (qint64 number = first; sized && number <= last; ++number) {
                const std::optional<quint64> size = sizeOf(number);
                sized = size.has_value();
                const std::optional<DuplicateLinks::Message> message = m_links.message(number);
                if (!sized || backup.likelyThere(number) ||
                    (message && (m_links.onDisk(number) || ids.contains(message->idKey))))
                    continue;
                if (message)
                    ids.insert(message->idKey);
                bytes += *size;
            }
        });
        if (!sized)
            return;
        m_currentBytes = bytes;
        m_announcedBefore = m_bytesAnnounced;
        reportProgress(true);
    }

    // The numbers and, where the round told every size, the bytes still to come after `row`;
    // and the mean size in the mailbox at `row`, so the progress knows them before a body.
    void noteLater(qint64 row) {
        m_laterListed = listedAfter(row);
        m_laterBytes.reset();
        m_currentMean.reset();
        m_currentBytes.reset();
        if (m_statuses.isEmpty())
            return;
        quint64 bytes = 0;
        for (qint64 r = row + 1; r < m_in.rowCount(); ++r) {
            if (!m_in.rowTicked(r))
                continue;
            const QString name = m_in.rowCaption(r);
            const auto status = m_statuses.constFind(name);
            if (status == m_statuses.constEnd() || !status->bytes)
                return;
            if (!m_unchanged.contains(name))
                bytes += *status->bytes;
        }
        m_laterBytes = bytes;
        if (row < 0)
            return;
        const auto current = m_statuses.constFind(m_in.rowCaption(row));
        if (current != m_statuses.constEnd() && current->bytes && current->messages > 0)
            m_currentMean = *current->bytes / quint64(current->messages);
    }

    qint64 listedAfter(qint64 row) {
        if (!m_in.rowMessageCount && m_statuses.isEmpty())
            return 0;
        qint64 sum = 0;
        for (qint64 r = row + 1; r < m_in.rowCount(); ++r) {
            if (m_in.rowTicked(r))
                sum += WalkRange(m_in).remaining(knownCount(r).value_or(0));
        }
        return sum;
    }

    // Keeps the mailbox's row of the report in step with the run's counts, however the
    // mailbox's turn ends (an error escaping included).
    class ReportScope {
    public:
        ReportScope(DownloadResult& result, const QString& name, const QString& folder)
            : m_result(result), m_index(result.report.mailboxes.size()), m_written(result.filesWritten),
              m_skipped(result.skipped), m_notDownloaded(result.notDownloaded), m_linked(result.filesLinked),
              m_copied(result.filesCopied) {
            result.report.mailboxes.push_back(MailboxReport{name, folder});
        }
        ~ReportScope() {
            MailboxReport& row = m_result.report.mailboxes[m_index];
            row.written = m_result.filesWritten - m_written;
            row.skipped = m_result.skipped - m_skipped;
            row.notDownloaded = m_result.notDownloaded - m_notDownloaded;
            row.linked = m_result.filesLinked - m_linked;
            row.copied = m_result.filesCopied - m_copied;
        }
        MailboxReport& row() { return m_result.report.mailboxes[m_index]; }
        // This mailbox's messages so far: written or already there, and not downloaded.
        qint64 taken() const { return m_result.filesWritten - m_written + m_result.skipped - m_skipped; }
        qint64 missed() const { return m_result.notDownloaded - m_notDownloaded; }

    private:
        DownloadResult& m_result;
        const std::size_t m_index;
        const qint64 m_written, m_skipped, m_notDownloaded, m_linked, m_copied;
    };

    // A mailbox whose commands went out before its turn: its open, its UIDs where the walk
    // needs them (or its ids, which bring them), and FETCHes for the numbers the round
    // counted, in the order sent.
    struct Ahead {
        qint64 row = 0;
        QString name;
        QString folder;
        bool leaveUnread = false;
        WalkRange range;   // how far its FETCHes went
        Queue queue;
        qint64 presumed = 0;         // the round's count
        bool fetchesAhead = false;   // its FETCHes go before its open is answered
        bool uidsAsked = false;
        bool sizesAsked = false;   // its UIDs come with their sizes
        bool idsAsked = false;
    };

    // The answers to what a mailbox sent ahead asked with its open, in the order sent.
    struct Opening {
        std::optional<int> selected;
        std::optional<std::vector<quint32>> uids;
        std::optional<std::vector<imap::MessageIdEntry>> sized;   // where the UIDs came with the sizes
        std::optional<std::vector<imap::MessageIdEntry>> ids;
    };
    Opening finishOpening(const Ahead& ahead) {
        Opening answers;
        answers.selected = m_source.finishOpen();
        const quint64 expunges = m_source.expungesSeen();
        if (ahead.uidsAsked && ahead.sizesAsked) {
            answers.sized = m_source.finishUidsAndSizes();
            answers.uids = uidsOf(answers.sized);
        } else if (ahead.uidsAsked) {
            answers.uids = m_source.finishUids();
        }
        if (m_source.expungesSeen() != expunges) {
            // An EXPUNGE came with the UIDs: they may be listed as before it. Asked again.
            answers.uids.reset();
            answers.sized.reset();
        }
        if (ahead.idsAsked)
            answers.ids = m_source.finishMessageIds();
        return answers;
    }

    void takeMailbox(qint64 row) {
        const QString name = m_in.rowCaption(row);
        const QString folder = m_destination + QLatin1Char('/') + mailboxFolderName(name);
        if (m_vouching.contains(folder)) {
            try {
                finishWrites(true);   // the lines a mailbox before it left for this folder's index are in it
            } catch (...) {
                noteNotReached(row, row + 1);   // the failure ends the run before this mailbox
                throw;
            }
        }
        if (!m_source.selectable(name)) {
            // A hierarchy parent that holds no messages: nothing to fetch and no folder, but
            // its row says why, so a mailbox asked for by name does not pass in silence.
            ++m_result.mailboxesVisited;
            ReportScope report(m_result, name, folder);
            report.row().notSelectable = true;
            m_ui.pump();
            return;
        }
        // What went out for mailboxes no longer ticked is answered first, and dropped.
        while (!m_ahead.empty() && m_ahead.front().row < row)
            settleFront();
        std::optional<Ahead> ahead;
        if (!m_ahead.empty() && m_ahead.front().row == row && m_ahead.front().name == name) {
            ahead.emplace(std::move(m_ahead.front()));
            m_ahead.pop_front();
        } else {
            prepareFolder(folder);
        }
        ++m_result.mailboxesVisited;
        m_row = row;
        ReportScope report(m_result, name, folder);
        noteLater(row);
        m_ui.pump();
        if (!ahead && leftUnopened(report.row(), name, folder))
            return;
        if (!ahead)
            settleAhead();   // this mailbox's commands go out after what was sent ahead

        const bool leaveUnread = ahead ? ahead->leaveUnread : m_in.leaveUnread && m_in.leaveUnread();
        const bool skipDownloaded = m_in.skipDownloaded && m_in.skipDownloaded();
        std::optional<int> selected;
        Opening asked;   // what was asked with the open, where it went ahead
        try {
            if (!ahead && m_lookahead && lookAheadAt(row)) {
                ahead = sendOpening(row);   // its own opening and first FETCHes in one go
                std::size_t sent = 0;
                if (ahead && fillAhead(*ahead, sent))
                    lookAhead(sent);   // and, all of those asked for, the next mailboxes'
            }
            if (ahead) {
                asked = finishOpening(*ahead);
                selected = asked.selected;
            } else {
                // Both off: SELECT and "FETCH n (RFC822)", the wire as it always was.
                // With message ids the UID comes too: it ties each message to the id asked for it.
                m_source.setFetchForm(leaveUnread, leaveUnread || skipDownloaded || m_links.wanted(m_source));
                selected = leaveUnread ? m_source.examine(name) : m_source.select(name);
            }
        } catch (const platform::Error& e) {
            // The connection went while this mailbox's answers were on their way, sent
            // ahead: with reconnecting on it is opened again as at its turn.
            if (!ahead || !reopenedAfterLoss(e, name, leaveUnread, skipDownloaded, selected)) {
                noteNeverOpened(report.row(), row);
                passOverListed(report.row(), row, runStoppedReason());
                if (m_result.stopped && e.kind != platform::ErrorKind::Interrupted)
                    return;   // the user's stop ended the wait to reconnect
                throw;
            }
            ahead.reset();
            asked = {};
        } catch (...) {
            noteNeverOpened(report.row(), row);
            passOverListed(report.row(), row, runStoppedReason());
            throw;
        }
        m_ui.setStatusText(retrievingText(name));
        m_ui.pump();
        if (!selected) {
            // No message is taken from a mailbox the server would not select: what the list
            // showed for it is not downloaded. FETCHes sent ahead are answered and dropped.
            if (ahead)
                settle(ahead->queue);
            const QString text = m_source.refusalText();
            report.row().refused = text.isEmpty() ? refusedReason() : text;
            if (const std::optional<qint64> count = knownCount(row)) {
                report.row().onServer = *count;
                m_result.notDownloaded += WalkRange(m_in).remaining(*count);
            }
            return;
        }
        report.row().onServer = *selected;
        m_countAtOpen = *selected;
        const auto backupOwned = std::make_shared<MailboxBackup>(m_source, m_account, name, folder, skipDownloaded);
        MailboxBackup& backup = *backupOwned;
        try {
            // The ids come with the UIDs: no second command for those.
            if (ahead && ahead->idsAsked)
                m_links.openedWith(m_source, *selected, std::move(asked.ids));
            else
                m_links.opened(m_source, *selected);
            backup.opened(*selected, ahead && ahead->uidsAsked ? asked.uids : m_links.uids());
            learnUids(backup, *selected, ahead && ahead->uidsAsked ? &asked.uids : nullptr, asked.sized,
                      ahead && (!ahead->queue.empty() || !m_ahead.empty()));
            noteBytesToFetch(backup, *selected, asked.sized);
        } catch (...) {
            // Stopped while the UIDs or ids were asked for: none of the walk was taken.
            if (ahead)
                settle(ahead->queue);
            passOver(report.row(), WalkRange(m_in), *selected, runStoppedReason());
            throw;
        }
        m_opened = Opened{name, leaveUnread, leaveUnread || skipDownloaded || m_links.wanted(m_source),
                          m_source.uidValidity(), &report.row()};
        m_backup = &backup;
        // A mailbox whose successors' commands went out already takes no more than its
        // FETCHes sent ahead asked for; mail that came after the round is the next run's.
        m_sealedAt.reset();
        if (ahead && !m_ahead.empty()) {
            m_sealedAt = ahead->presumed;
            report.row().onServer = std::min(report.row().onServer, ahead->presumed);
        }
        try {
            if (ahead)
                walk(name, folder, std::move(ahead->range), std::move(ahead->queue));
            else
                walk(name, folder, WalkRange(m_in), Queue{});
        } catch (...) {
            m_backup = nullptr;
            noteCount(report.row());
            m_sealedAt.reset();
            try {
                vouch(backup);   // the files written stay, and so may their lines
            } catch (const platform::Error&) {
            }
            throw;
        }
        m_backup = nullptr;
        noteCount(report.row());
        m_sealedAt.reset();
        recordIfComplete(backup, report, name);
        vouchBehind(backupOwned, folder);
    }

    // The loss `e` cut the answers to a mailbox's commands sent ahead: with reconnecting on,
    // connects again and opens it as at its turn (selected: its answer). False when it
    // cannot; m_result.stopped then says whether the user's stop ended it.
    bool reopenedAfterLoss(const platform::Error& e, const QString& name, bool leaveUnread, bool skipDownloaded,
                           std::optional<int>& selected) {
        forgetAhead();
        if (e.kind == platform::ErrorKind::Interrupted || e.serverBrokeProtocol || m_source.connected() ||
            !m_reconnector.enabled())
            return false;
        const bool again = m_reconnector.again([&] {
            m_source.setFetchForm(leaveUnread, leaveUnread || skipDownloaded || m_links.wanted(m_source));
            selected = leaveUnread ? m_source.examine(name) : m_source.select(name);
            return true;   // a refusal is the server's answer, taken as at its turn
        });
        if (m_reconnector.stopped())
            m_result.stopped = true;
        if (again)
            ++m_result.report.reconnects;
        return again;
    }

    // One level, private like the mail in it (the umask may narrow it further); a folder
    // that exists is used as it is, and one that cannot be made shows up as the error of
    // the first file written into it.
    void prepareFolder(const QString& folder) {
        const QByteArray encoded = QFile::encodeName(folder);
        ::mkdir(encoded.constData(), 0700);
        requireOwnFolder(folder);   // another user's folder or index is neither read nor written
        struct stat folderStat {};
        if (::lstat(encoded.constData(), &folderStat) == 0 && !S_ISLNK(folderStat.st_mode))
            removeDeadRunLeftovers(folder);   // never through a link: it is not ours to clean
    }

    // Whether the mailbox at `row` has its commands sent in one go: the round counted
    // messages in it, and its walk is not left out.
    bool lookAheadAt(qint64 row) const {
        const QString name = m_in.rowCaption(row);
        const auto status = m_statuses.constFind(name);
        return status != m_statuses.constEnd() && status->messages > 0 && !m_unchanged.contains(name) &&
               m_source.selectable(name);
    }

    // Sends the open of the mailbox at `row`, its UIDs where the walk needs them, and, when
    // no index decides which to skip, the FETCHes of the numbers the round counted (as far
    // as the window allows; the rest follow). With message ids its ids go instead of the
    // UIDs, and its FETCHes wait for them: which messages to fetch depends on them. nullopt:
    // nothing was sent.
    std::optional<Ahead> sendOpening(qint64 row) {
        const QString name = m_in.rowCaption(row);
        const QString folder = m_destination + QLatin1Char('/') + mailboxFolderName(name);
        const MailboxStatus status = m_statuses.value(name);
        const bool leaveUnread = m_in.leaveUnread && m_in.leaveUnread();
        const bool skipDownloaded = m_in.skipDownloaded && m_in.skipDownloaded();
        const bool indexed =
            skipDownloaded && DownloadIndex::read(folder, m_account, name, status.uidValidity).size() > 0;
        const bool links = m_links.wanted(m_source);
        m_source.setFetchForm(leaveUnread, leaveUnread || skipDownloaded || links);
        if (!m_source.requestOpen(name, leaveUnread))
            return std::nullopt;
        Ahead ahead{row, name, folder, leaveUnread, WalkRange(m_in), Queue{}};
        ahead.presumed = status.messages;
        ahead.fetchesAhead = !indexed && !links;   // else which to fetch waits for the UIDs or ids
        ahead.idsAsked = links && m_source.requestMessageIds();
        ahead.uidsAsked = !links && (indexed || (attempts() > 0 && m_source.canReconnect()));
        if (ahead.uidsAsked) {
            ahead.sizesAsked = uidsWithSizes() && m_source.requestUidsAndSizes();
            if (!ahead.sizesAsked)
                m_source.requestUids();
        }
        return ahead;
    }

    // With the current walk's numbers all asked for, the next mailboxes' commands go out
    // within the same window: `inFlight` requests of the current walk wait already.
    void lookAhead(std::size_t inFlight) {
        if (!m_lookahead || (m_in.oneAtATime && m_in.oneAtATime()) || !m_source.connected())
            return;
        std::size_t total = inFlight;
        for (const Ahead& ahead : m_ahead)
            total += ahead.queue.size();
        const std::size_t room = window();
        if (total > 0 && total + std::max<std::size_t>(1, room / 8) > room)
            return;   // topped up in batches, as the current walk is
        for (;;) {
            if (!m_ahead.empty() && !fillAhead(m_ahead.back(), total))
                return;
            if (total >= window() || m_ahead.size() >= kMaxMailboxesAhead)
                return;
            const qint64 from = (m_ahead.empty() ? m_row : m_ahead.back().row) + 1;
            if (from == m_aheadScanFrom)
                return;   // nothing could be sent from there
            qint64 row = from;
            for (; row < m_in.rowCount(); ++row) {
                if (!m_in.rowTicked(row))
                    continue;
                const QString name = m_in.rowCaption(row);
                const auto status = m_statuses.constFind(name);
                if (!m_source.selectable(name) ||
                    (status != m_statuses.constEnd() && (status->messages == 0 || m_unchanged.contains(name))))
                    continue;   // taken at its turn without a command
                break;
            }
            std::optional<Ahead> ahead;
            try {
                if (row < m_in.rowCount() && lookAheadAt(row)) {
                    prepareFolder(m_destination + QLatin1Char('/') + mailboxFolderName(m_in.rowCaption(row)));
                    ahead = sendOpening(row);
                }
            } catch (const platform::Error& e) {
                aheadFailed(e);   // the mailbox's turn meets it again
            }
            if (!ahead) {
                m_aheadScanFrom = from;   // none left, or one whose opening waits for its turn
                return;
            }
            m_ahead.push_back(std::move(*ahead));
            if (!m_sealedAt)
                m_sealedAt = m_source.messageCount();   // the current walk asks for no more
        }
    }

    // Asks for the numbers ahead.presumed gives while the window has room: true when all
    // are asked for, so the next mailbox may follow.
    bool fillAhead(Ahead& ahead, std::size_t& total) {
        if (!ahead.fetchesAhead)
            return false;
        while (ahead.range.hasNext(ahead.presumed)) {
            if (total >= window())
                return false;
            try {
                auto item = std::make_unique<InFlight>(*this, ahead.range.next(), ahead.folder);
                item->presumed = true;
                m_source.requestMessage(int(item->number), *item);
                ahead.queue.push_back(std::move(item));
            } catch (const platform::Error& e) {
                ahead.fetchesAhead = false;   // the rest at its turn
                aheadFailed(e);
                return false;
            }
            ahead.range.advance();
            ++total;
        }
        return true;
    }

    // A stop that cut a command or its wait short is the run's.
    void noteStop(const platform::Error& e) {
        if (e.kind == platform::ErrorKind::Interrupted) {
            m_result.stopped = true;
            m_interrupted = true;
        }
    }

    // Sending ahead failed: a stop is the run's; anything else is left for the mailbox's
    // turn (a lost connection shows in the answers awaited first).
    void aheadFailed(const platform::Error& e) {
        noteStop(e);
        m_lookahead = m_lookahead && m_source.connected();
    }

    // The oldest mailbox sent ahead is not walked: its answers are taken and dropped.
    void settleFront() {
        Ahead ahead = std::move(m_ahead.front());
        m_ahead.pop_front();
        if (!m_source.connected()) {
            m_ahead.clear();   // nothing more will be answered
            return;
        }
        try {
            finishOpening(ahead);
        } catch (const platform::Error& e) {
            // Gone with the connection (or a stop cut the wait short): the next command
            // meets the loss where it is handled.
            if (e.kind == platform::ErrorKind::Interrupted)
                m_result.stopped = true;
            m_source.dropRequests();
            forgetAhead();
            return;
        }
        settle(ahead.queue);
    }

    void settleAhead() {
        while (!m_ahead.empty())
            settleFront();
    }

    // The connection went with everything in flight: what was sent ahead is asked again at
    // each mailbox's turn.
    void forgetAhead() {
        m_ahead.clear();
        m_sealedAt.reset();
    }

    // The messages the current walk takes: the count as the client holds it, up to where it
    // was sealed.
    qint64 walkCount() const {
        const qint64 count = m_source.messageCount();
        return m_sealedAt ? std::min(*m_sealedAt, count) : count;
    }

    // Found empty by the round, or (skipping) as the last complete walk left it: taken
    // without a command, its messages counted as already there.
    bool leftUnopened(MailboxReport& row, const QString& name, const QString& folder) {
        const auto status = m_statuses.constFind(name);
        if (status == m_statuses.constEnd())
            return false;
        const bool skipDownloaded = m_in.skipDownloaded && m_in.skipDownloaded();
        if (status->messages > 0 && !(skipDownloaded && unchangedSinceLastRun(folder, m_account, name, *status)))
            return false;
        row.onServer = status->messages;
        m_result.skipped += walkLength(m_in.rangeOn(), m_in.rangeStart(), m_in.rangeStop(), status->messages);
        reportProgress(true);
        return true;
    }

    // Every message of the whole mailbox has its file: the index records the state the
    // round saw, so the next run may leave the mailbox unopened while it stays so. Mail that
    // came after the round makes the next round differ: a walk, never a miss.
    void recordIfComplete(MailboxBackup& backup, const ReportScope& report, const QString& name) {
        const auto status = m_statuses.constFind(name);
        if (status == m_statuses.constEnd() || m_result.stopped || m_connectionLost || m_in.rangeOn() ||
            !m_in.skipDownloaded || !m_in.skipDownloaded())
            return;
        if (m_source.uidValidity() != status->uidValidity || report.missed() > 0 || report.taken() < status->messages)
            return;
        backup.completed(stateOf(*status));
    }

    // The files published so far reach the disk, then the index vouches for them.
    void vouch(MailboxBackup& backup) {
        if (backup.pending() == 0)
            return;
        m_writer.syncWritten();
        backup.flush();
    }
    // The same for a mailbox walked to its end, with the sync on the writer's thread while
    // the run goes on to the next mailbox.
    void vouchBehind(const std::shared_ptr<MailboxBackup>& backup, const QString& folder) {
        if (backup->pending() == 0)
            return;
        m_vouching.insert(folder);
        m_writer.syncBehind([this, backup, folder](const MessageFileWriter::Written& synced) {
            m_vouching.remove(folder);
            if (!synced.error)
                backup->flush();
        });
    }

    // Mail that arrived during the walk was walked too: the row counts it as on the server.
    // Beyond where the walk was sealed it is the next run's, and not counted.
    void noteCount(MailboxReport& row) { row.onServer = std::max<qint64>(row.onServer, walkCount()); }

    // With reconnecting on, the walk needs each message's UID to go on after a lost
    // connection: the index's list where it was asked for, else one UID SEARCH.
    // searched: the answer of the UID SEARCH sent with the open, where one was.
    // sized: the UIDs with their sizes, where they came so (and where they are asked so here).
    // requestsOut: FETCHes or later mailboxes' commands went out with the open; an answer
    // asked now would be awaited behind theirs, so none is asked.
    void learnUids(const MailboxBackup& backup, int count, const std::optional<std::vector<quint32>>* searched,
                   std::optional<std::vector<imap::MessageIdEntry>>& sized, bool requestsOut) {
        m_uids.clear();
        m_resumable = false;
        if (attempts() <= 0 || !m_source.canReconnect())
            return;
        m_uids = backup.uids();
        if (m_uids.empty() && count > 0) {
            // The ids' answer brought every UID: no second command for them. Else, walking
            // pipelined where the round told no sizes, the UIDs come with the sizes.
            std::optional<std::vector<quint32>> uids = searched ? *searched : m_links.uids();
            if (!uids && requestsOut)
                return;   // the walk cannot be matched up again: a loss ends it
            if (!uids && !searched && uidsWithSizes() && m_source.requestUidsAndSizes()) {
                sized = m_source.finishUidsAndSizes();
                uids = uidsOf(sized);
            }
            const quint64 expunges = m_source.expungesSeen();
            if (!uids)
                uids = m_source.uidSearchAll();   // or the answer sent ahead was refused
            if (!uids || qsizetype(uids->size()) != qsizetype(m_source.messageCount()) ||
                m_source.expungesSeen() != expunges)
                return;   // the walk cannot be matched up again: a loss ends it
            m_uids = std::move(*uids);
        }
        m_resumable = true;
        m_expungesKnown = m_source.expungesSeen();
    }

    // The UIDs are asked with each message's size: walking pipelined, where the round tells
    // no sizes (one at a time, the wire stays as described).
    bool uidsWithSizes() const { return !(m_in.oneAtATime && m_in.oneAtATime()) && !m_source.statusTellsSizes(); }

    int attempts() const { return m_in.reconnectAttempts ? m_in.reconnectAttempts() : 0; }
    bool reconnecting() const { return m_resumable && !m_serverBrokeProtocol && m_reconnector.enabled(); }

    // The walk lost its connection. With reconnecting on: connects again (waiting before
    // each attempt), opens the mailbox again and sets the walk to go on with the messages
    // it had not taken, found by UID, in the same order; `inHand` (0: none), the message
    // whose fetch the loss cut short, and those in `queue` are asked again. A message gone
    // from the server meanwhile is no longer on it: the row's count drops. False when the
    // walk cannot go on; m_result.stopped then says whether the user's stop ended it.
    bool resume(WalkRange& range, Queue& queue, qint64 inHand) {
        if (!reconnecting())
            return false;
        forgetAhead();
        const qint64 countBefore = m_source.messageCount();
        m_countAtLoss = countBefore;   // what is given up is counted as the walk knew it
        std::vector<qint64> pending;   // numbers as the lost connection had them, in walk order
        if (inHand != 0)
            pending.push_back(inHand);
        for (const std::unique_ptr<InFlight>& asked : queue)
            pending.push_back(asked->number);
        const std::vector<qint64> rest = restOfWalk(range, countBefore);
        pending.insert(pending.end(), rest.begin(), rest.end());
        std::optional<std::vector<quint32>> now;
        try {
            now = reopen();
        } catch (...) {
            if (inHand != 0) {
                m_lostError.reset();
                notDownloaded(inHand, connectionLostReason());
            }
            throw;
        }
        if (!now)
            return false;
        ++m_result.report.reconnects;
        const bool another = m_source.uidValidity() != m_opened.validity;
        if (another && m_backup) {
            // Named by the index read before. A write that failed ends the walk here, with
            // the queue and the rest still the walk's to count.
            try {
                finishWrites();
            } catch (...) {
                if (inHand != 0) {
                    m_lostError.reset();
                    notDownloaded(inHand, runStoppedReason());
                }
                throw;
            }
        }
        m_countAtLoss.reset();
        queue.clear();
        m_lostError.reset();
        if (another) {
            // Another mailbox under the same name now: its walk begins again, and what it
            // writes never replaces the files already there.
            m_opened.validity = m_source.uidValidity();
            m_partials.clear();
            m_links.forget();   // its ids were another mailbox's
            if (m_backup) {
                vouch(*m_backup);
                m_backup->opened(m_source.messageCount());
            }
            m_uids = *now;
            m_expungesKnown = m_source.expungesSeen();
            range.restart();
            return true;
        }
        renumber(range, pending, countBefore, *now);
        m_expungesKnown = m_source.expungesSeen();
        return true;
    }

    // The walk goes on with `pending` (numbers as m_uids had them, of a mailbox that held
    // countBefore messages then, in walk order), found again by UID among `now`, the UIDs
    // of the mailbox as it is numbered now. A message gone meanwhile is no longer on the
    // server: the row's count drops.
    void renumber(WalkRange& range, const std::vector<qint64>& pending, qint64 countBefore,
                  const std::vector<quint32>& now) {
        // Every message the walk knew of was on the server, those it wrote and then saw go too.
        m_opened.row->onServer = std::max(m_opened.row->onServer, countBefore);
        const qsizetype known = qsizetype(m_uids.size());
        const auto arrivals = std::upper_bound(now.begin(), now.end(), m_uids.empty() ? 0 : m_uids.back());
        const qint64 firstArrival = qint64(arrivals - now.begin()) + 1;
        std::deque<qint64> numbers;
        qint64 gone = 0;
        for (const qint64 old : pending) {
            if (old <= known) {
                const quint32 uid = m_uids[std::size_t(old - 1)];
                const auto at = std::lower_bound(now.begin(), now.end(), uid);
                if (at != now.end() && *at == uid)
                    numbers.push_back(qint64(at - now.begin()) + 1);
                else
                    ++gone;
            } else if (firstArrival + (old - known - 1) <= qint64(now.size())) {
                numbers.push_back(firstArrival + (old - known - 1));   // arrived during the walk
            }
        }
        std::optional<qint64> onward;
        if (!m_in.rangeOn()) {
            // The whole mailbox: what arrived while the connection was down is walked too.
            for (qint64 n = firstArrival + std::max<qint64>(0, countBefore - known); n <= qint64(now.size()); ++n)
                numbers.push_back(n);
            onward = qint64(now.size()) + 1;
        }
        m_opened.row->onServer -= gone;
        m_uids = now;
        m_links.renumbered(m_source, now);   // the ids by number followed the old numbers
        if (m_backup)
            m_backup->renumbered(now);
        range.continueWith(std::move(numbers), onward);
    }

    // The numbers of the walk not yet taken, as the mailbox held `count` messages, in walk order.
    std::vector<qint64> restOfWalk(const WalkRange& range, qint64 count) const {
        std::vector<qint64> numbers;
        const bool downward = RangeNow::read(m_in).downward();
        range.forEachRest(count, [&](qint64 first, qint64 last) {
            for (qint64 n = 0; n <= last - first; ++n)
                numbers.push_back(downward ? last - n : first + n);
        });
        return numbers;
    }

    // An EXPUNGE moved the numbers under the walk (a UID FETCH may bring one, as the rest of
    // a message cut short is asked): the UIDs are asked again and the walk goes on by them,
    // as after a reconnect. Only with nothing in flight, whose numbers would have moved too.
    void followExpunges(WalkRange& range, const Queue& queue) {
        const quint64 seen = m_source.expungesSeen();
        if (seen == m_expungesKnown || !m_resumable || !m_source.connected())
            return;
        if (!queue.empty() || !m_ahead.empty()) {
            // Requests by number went out since, with no telling which moved; or the next
            // mailboxes' opens did, and a SEARCH now would be answered in one of them.
            forgetUids(seen);
            return;
        }
        const qint64 countBefore = m_source.messageCount() + qint64(seen - m_expungesKnown);
        const std::vector<qint64> pending = restOfWalk(range, countBefore);
        std::optional<std::vector<quint32>> now;
        try {
            now = m_source.uidSearchAll();
        } catch (const platform::Error& e) {
            noteStop(e);
            return;   // the walk's next step meets the loss or the stop
        }
        if (!now || qsizetype(now->size()) != qsizetype(m_source.messageCount())) {
            forgetUids(m_source.expungesSeen());
            return;
        }
        m_expungesKnown = m_source.expungesSeen();
        renumber(range, pending, countBefore, *now);
    }

    // Message `number`, the walk's next, arrived during the walk, after its UIDs were asked:
    // its UID is asked before it is, so that a loss finds it again by UID and never by its
    // place among the arrivals (one of them expunged meanwhile would move the rest). An
    // EXPUNGE told with that answer moves the walk with the numbers, whose next may then be
    // another or none. False: requests are in flight; ask once they are answered.
    bool arrivalKnown(WalkRange& range, const Queue& queue) {
        const qint64 number = range.next();
        if (!m_resumable || number <= qint64(m_uids.size()) || !m_ahead.empty() || !m_source.connected())
            return true;
        if (!queue.empty())
            return false;
        const quint64 seen = m_source.expungesSeen();
        std::optional<std::vector<quint32>> now;
        try {
            if (seen == m_expungesKnown)
                now = m_source.uidSearchAll();
        } catch (const platform::Error& e) {
            noteStop(e);
            return true;   // the walk's next step meets the loss or the stop
        }
        if (now && m_source.expungesSeen() != seen) {
            // The answer may list the UIDs as before the EXPUNGE: asked again, and the walk
            // goes on by them, as after one told with a message.
            followExpunges(range, queue);
            return true;
        }
        // The UIDs known must lead the answer: else numbers moved, and none can be trusted.
        if (!now || qsizetype(now->size()) != qsizetype(m_source.messageCount()) || now->size() < m_uids.size() ||
            !std::equal(m_uids.begin(), m_uids.end(), now->begin())) {
            forgetUids(m_source.expungesSeen());
            return true;
        }
        m_uids = *now;
        if (m_backup)
            m_backup->renumbered(*now);
        return true;
    }

    // The UIDs by number no longer hold: a loss ends the walk, and the index skips by the UID
    // that comes with each message only.
    void forgetUids(quint64 expungesSeen) {
        m_expungesKnown = expungesSeen;
        m_resumable = false;
        m_uids.clear();
        if (m_backup)
            m_backup->renumbered({});
    }

    // Connects and opens the walked mailbox again, as many times as allowed: its UIDs, or
    // nullopt when the walk cannot go on. A sign-in the server refuses ends the run.
    std::optional<std::vector<quint32>> reopen() {
        std::optional<std::vector<quint32>> uids;
        const bool again = m_reconnector.again([&] {
            m_source.setFetchForm(m_opened.leaveUnread, m_opened.fetchUid);   // as the walk asked before
            std::optional<int> opened;
            quint64 expunges = 0;
            if (m_source.canRequestOpen() && m_source.requestOpen(m_opened.name, m_opened.leaveUnread)) {
                // The open and the UIDs in one go: one round trip less for every reconnect.
                m_source.requestUids();
                opened = m_source.finishOpen();
                expunges = m_source.expungesSeen();
                uids = m_source.finishUids();
            } else {
                opened = m_opened.leaveUnread ? m_source.examine(m_opened.name) : m_source.select(m_opened.name);
                expunges = m_source.expungesSeen();
                if (opened && *opened > 0)
                    uids = m_source.uidSearchAll();
            }
            if (!opened)
                return false;   // the server's word: not asked again
            if (*opened == 0)
                uids = std::vector<quint32>{};
            // An EXPUNGE with the SEARCH's answer: its UIDs may be listed as before it.
            return uids && qsizetype(uids->size()) == qsizetype(m_source.messageCount()) &&
                   m_source.expungesSeen() == expunges;
        });
        if (m_reconnector.stopped())
            m_result.stopped = true;
        return again ? uids : std::nullopt;
    }

    // The index vouches for message `number`: neither fetched nor written.
    bool skipDownloadedMessage(qint64 number) {
        if (!m_backup || !m_backup->alreadyThere(number))
            return false;
        ++m_result.skipped;
        return true;
    }

    // The file name message `number` gets in folder, from its header block.
    QString firstPathOf(const QString& folder, qint64 number, const QByteArray& head) const {
        const mail::MessageHeaders headers = mail::readMessageHeaders(head, m_localOffsetSeconds);
        const QString fileName = BuildMessageFileName(m_in.style(), number, headers.date, headers.subject);
        return folder + QLatin1Char('/') + fitFileNameBytes(fileName, kMaxFileNameBytes);
    }

    // Message `number` is already on disk under its id: placed from that file, not fetched.
    bool placedFromDisk(qint64 number, const QString& folder) {
        const std::optional<DuplicateLinks::Message> known = m_links.message(number);
        const std::optional<DuplicateLinks::Placed> placed = m_links.place(
            number, m_writer, [&](const QByteArray& head) { return firstPathOf(folder, number, head); },
            [&](const QString& candidate) {
                return m_backup &&
                       m_backup->nameHeld(known ? std::optional<quint32>(known->uid) : std::nullopt, candidate);
            });
        if (!placed)
            return false;
        if (m_backup) {
            const std::optional<DuplicateLinks::Message> message = m_links.message(number);
            m_backup->published(message->uid, placed->path, placed->size, placed->sha256, message->idKey);
            if (m_backup->pending() >= kIndexLinesPerSync)
                vouch(*m_backup);
        }
        ++(placed->linked ? m_result.filesLinked : m_result.filesCopied);
        ++m_result.filesWritten;   // a whole message under its final name, like a fetched one
        m_result.bytesWritten += placed->size;
        noteTaken(placed->size);
        m_result.report.bytesNotFetched += placed->size;
        reportProgress(true);
        return true;
    }

    // A message of the same id as `number` is among those asked for.
    bool sameMessageAsked(qint64 number, const Queue& queue) const {
        const std::optional<DuplicateLinks::Message> message = m_links.message(number);
        if (!message)
            return false;
        return std::any_of(queue.begin(), queue.end(), [&](const std::unique_ptr<InFlight>& asked) {
            const std::optional<DuplicateLinks::Message> other = m_links.message(asked->number);
            return other && other->idKey == message->idKey;
        });
    }

    std::size_t window() const {
        if (m_taken == 0)
            return kFirstMessagesInFlight;
        const quint64 mean = std::max<quint64>(1, m_takenBytes / quint64(m_taken));
        return std::size_t(std::clamp<quint64>(kMaxBytesInFlight / mean, 1, kMaxMessagesInFlight));
    }

    // Asks for the next numbers of the walk while the window has room. The range is read
    // as each number is asked for. A full window is topped up in batches of an eighth of
    // it, so the commands leave and reach the server several to a write, not one per answer.
    void requestMore(WalkRange& range, Queue& queue, const QString& folder) {
        const std::size_t room = window();
        if (!queue.empty() && queue.size() + std::max<std::size_t>(1, room / 8) > room)
            return;
        if (!m_source.connected())
            return;
        while (queue.size() < window() && range.hasNext(walkCount())) {
            // The rest of a message cut short goes alone: should it not fit, the message is
            // asked again whole as the next answer.
            if (!queue.empty() && (queue.back()->resuming || resumesHere(range.next(), folder)))
                return;
            if (skipDownloadedMessage(range.next()) || placedFromDisk(range.next(), folder)) {
                range.advance();
                continue;
            }
            if (sameMessageAsked(range.next(), queue))
                return;   // asked once: once its file is there, this number gets a link to it
            if (!arrivalKnown(range, queue))
                return;   // its UID is asked once the requests before it are answered
            if (!range.hasNext(walkCount()))
                continue;   // an EXPUNGE told with its UIDs moved the walk's end before it
            if (m_interrupted || !m_source.connected())
                return;
            auto item = std::make_unique<InFlight>(*this, range.next(), folder);
            try {
                ask(*item);
            } catch (const platform::Error& e) {
                if (!m_source.connected()) {
                    m_serverBrokeProtocol = m_serverBrokeProtocol || e.serverBrokeProtocol;
                    return;   // the connection went: the walk finds it closed
                }
                requestFailed(range, item->number, e);
                if (m_interrupted)
                    return;
                continue;
            }
            queue.push_back(std::move(item));
            range.advance();
        }
        // Not behind the rest of a message cut short: should it not fit, the message is asked
        // again whole and awaited at once, and nothing of another mailbox may come first.
        if (!range.hasNext(walkCount()) && (queue.empty() || !queue.back()->resuming))
            lookAhead(queue.size());
    }

    // The FETCH for `number`, the walk's next, could not be sent: it is counted as not
    // downloaded (a box shown unless the user's stop cut it short) and the walk moves on.
    void requestFailed(WalkRange& range, qint64 number, const platform::Error& e) {
        m_inHand = -1;   // counted, but the walk has not moved past it yet
        m_handNumber = 0;
        if (e.kind == platform::ErrorKind::Interrupted) {
            m_result.stopped = true;
            m_interrupted = true;
            notDownloaded(number, runStoppedReason());
        } else {
            failed(number, e);
        }
        range.advance();
        m_inHand = 0;
    }

    // range and queue: where the walk stands, with what was asked for before its turn.
    void walk(const QString& name, const QString& folder, WalkRange range, Queue queue) {
        const bool oneAtATime = m_in.oneAtATime && m_in.oneAtATime();
        m_partials.clear();   // a start kept in another mailbox is never this one's
        m_countAtLoss.reset();
        m_walkAhead = [&] { return qint64(queue.size()) + range.remaining(walkCount()); };
        bool walked = false;   // the walk ended of itself, every message of it accounted for
        try {
            if (oneAtATime && queue.empty())
                walkOneAtATime(range, name, folder);
            else
                walkPipelined(range, queue, name, folder);
            walked = true;
            finishWrites();
        } catch (...) {
            finishWritesQuietly();
            m_walkAhead = nullptr;
            m_inHand = 0;
            // An error ends the run here: the message in hand, those asked for and the
            // rest of the walk are all accounted for as not downloaded, unless a write
            // failing behind is all that came after the walk had counted them.
            const qint64 hand = std::exchange(m_handNumber, 0);
            if (walked) {
                settle(queue);
                throw;
            }
            try {
                if (hand != 0)
                    notDownloaded(hand, runStoppedReason());
                if (hand != 0 && hand == range.next())
                    range.advance();   // one at a time: the walk had not moved past it yet
                for (const std::unique_ptr<InFlight>& asked : queue)
                    notDownloaded(asked->number, runStoppedReason());
                passOverRest(range, runStoppedReason());
            } catch (const std::bad_alloc&) {
            }
            settle(queue);
            throw;
        }
        m_walkAhead = nullptr;
    }

    // A bounded window of FETCHes in flight, the answers taken in the order asked.
    void walkPipelined(WalkRange& range, Queue& queue, const QString& name, const QString& folder) {
        bool draining = false;   // a stop: what was asked for is still taken, nothing more
        for (;;) {
            if (!draining) {
                draining = stopRequested();
                if (!draining)
                    requestMore(range, queue, folder);
            }
            if (m_interrupted) {
                abandon(range, queue, runStoppedReason());
                return;
            }
            if (queue.empty()) {
                if (!range.hasNext(walkCount()))
                    return;
                if (draining || stopRequested()) {
                    passOverRest(range, runStoppedReason());   // never asked for
                    return;
                }
                // Nothing more could be asked: the connection went.
                if (resume(range, queue, 0))
                    continue;
                abandon(range, queue, lostOrStopped());
                return;
            }
            // What arrived before a drop is still taken: no connection check here.
            const std::unique_ptr<InFlight> item = std::move(queue.front());
            queue.pop_front();
            if (!item->presumed || item->number <= m_source.messageCount())
                showStatus(item->number, name);   // not for one the mailbox turned out not to hold
            m_inHand = 1;                         // out of the queue, not yet counted
            m_handNumber = item->number;
            const bool taken = takeMessage(*item, folder, 0);
            m_handNumber = 0;
            if (m_interrupted) {
                // The user's stop cut a wait short: the message waited for and what was
                // asked after it are lost with the connection, and nothing more is asked.
                notDownloaded(item->number, runStoppedReason());
                abandon(range, queue, runStoppedReason());
                return;
            }
            if (taken)
                followExpunges(range, queue);
            if (!taken && !m_source.connected()) {
                const bool askAgain = m_lostError.has_value();
                if (askAgain)
                    keepQueuedStarts(queue);
                if (resume(range, queue, askAgain ? item->number : 0))
                    continue;
                if (askAgain)
                    givenUp(item->number);
                abandon(range, queue, lostOrStopped());
                return;
            }
        }
    }

    // Each FETCH sent after the previous answer: count, stop, connection, then status, pump
    // and the FETCH.
    void walkOneAtATime(WalkRange& range, const QString& name, const QString& folder) {
        Queue none;
        while (range.hasNext(m_source.messageCount())) {
            if (stopRequested()) {
                passOverRest(range, runStoppedReason());
                return;
            }
            if (!m_source.connected()) {
                if (resume(range, none, 0))
                    continue;
                abandon(range, none, lostOrStopped());
                return;
            }
            if (skipDownloadedMessage(range.next()) || placedFromDisk(range.next(), folder)) {
                range.advance();
                continue;
            }
            arrivalKnown(range, none);
            if (m_interrupted)
                break;
            if (!m_source.connected() || !range.hasNext(m_source.messageCount()))
                continue;   // an EXPUNGE told with its UIDs may have moved the walk's end before it
            InFlight item(*this, range.next(), folder);
            showStatus(item.number, name);
            m_handNumber = item.number;
            try {
                ask(item);
            } catch (const platform::Error& e) {
                requestFailed(range, item.number, e);
                if (m_interrupted)
                    break;
                continue;
            }
            if (!takeMessage(item, folder, -1) && m_interrupted)
                notDownloaded(item.number, runStoppedReason());   // the user's stop cut its wait short
            m_handNumber = 0;
            if (m_lostError && !m_source.connected()) {
                m_inHand = 0;
                continue;   // asked again once connected, as the walk's next number
            }
            range.advance();
            m_inHand = 0;
            if (m_interrupted)
                break;
            followExpunges(range, none);
        }
        if (m_interrupted)
            passOverRest(range, runStoppedReason());
    }

    // Whether message `number` of folder is one whose start is kept from a cut fetch.
    bool resumesHere(qint64 number, const QString& folder) const {
        if (number < 1 || number > qint64(m_uids.size()))
            return false;
        const auto kept = m_partials.find(m_uids[std::size_t(number - 1)]);
        return kept != m_partials.end() && kept->second.folder == folder;
    }

    // Asks for message item.number: its rest only where its start is kept from a cut fetch.
    void ask(InFlight& item) {
        if (resumesHere(item.number, item.folder)) {
            Partial partial = std::move(m_partials.extract(m_uids[std::size_t(item.number - 1)]).mapped());
            const quint64 have = partial.file->size();
            // One byte more than is left: a longer message shows itself by sending it.
            if (m_source.requestPart(int(item.number), partial.uid, have, partial.total - have + 1, item)) {
                item.file = std::move(partial.file);
                item.total = partial.total;
                item.resumedFrom = have;
                item.resuming = true;
                return;
            }
        }
        m_source.requestMessage(int(item.number), item);
    }

    // A fetch the lost connection cut short, to be asked again: its start is kept for the
    // rest to follow. Bytes that came count as the connection's progress.
    void keepPartial(InFlight& item) {
        if (!item.file || item.number < 1 || item.number > qint64(m_uids.size()))
            return;
        const quint32 uid = m_uids[std::size_t(item.number - 1)];
        m_partials.erase(uid);
        const quint64 have = item.file->size();
        if (item.mismatch || have == 0 || item.total < have)
            return;
        // An attempt that brought no new byte stays counted: no endless round of reconnects.
        if (have > item.resumedFrom)
            m_reconnector.progressed();
        m_partials.insert_or_assign(uid, Partial{uid, item.folder, std::move(item.file), item.total});
        item.restart();
    }

    // The requests after the one the loss cut short: a server that runs several FETCHes at
    // once (Dovecot four) sends their data before the tagged replies, so their starts, and
    // even whole messages, may be in hand. Each is kept, to be asked from where it stopped.
    void keepQueuedStarts(Queue& queue) {
        for (const std::unique_ptr<InFlight>& asked : queue) {
            if (asked->file && asked->file->size() > 0)
                keepPartial(*asked);
        }
    }

    // The one way a walk is given up: the requests in flight go with the connection, and
    // they and the rest of the range are not downloaded, for `reason`.
    void abandon(WalkRange& range, Queue& queue, const QString& reason) {
        m_source.dropRequests();
        forgetAhead();
        m_partials.clear();
        for (const std::unique_ptr<InFlight>& asked : queue)
            notDownloaded(asked->number, reason);
        queue.clear();
        m_lostError.reset();   // one at a time: the message cut short is the range's next
        if (reason == connectionLostReason())
            m_connectionLost = true;
        passOverRest(range, reason);
    }

    QString lostOrStopped() const { return m_result.stopped ? runStoppedReason() : connectionLostReason(); }

    // A message whose fetch a lost connection cut short, and no reconnect brought back.
    void givenUp(qint64 number) {
        const QString error = *std::exchange(m_lostError, std::nullopt);
        if (m_result.stopped) {
            notDownloaded(number, runStoppedReason());
            return;
        }
        m_connectionLost = true;
        m_ui.showMessageBox(messageErrorText(number, error), QStringLiteral("ERROR"), BoxIcon::Error);
        notDownloaded(number, connectionLostReason());
    }

    void passOverRest(const WalkRange& range, const QString& reason) {
        passOver(m_result.report.mailboxes.back(), range, m_countAtLoss.value_or(walkCount()), reason);
    }

    // Requests no walk will take (a failure escaping, a mailbox not walked): take their
    // answers, so the connection stays in step, or give them up with it.
    void settle(Queue& queue) {
        try {
            while (!queue.empty()) {
                m_source.finishMessage();
                queue.pop_front();
            }
        } catch (const platform::Error&) {
            m_source.dropRequests();
        }
        queue.clear();
    }

    void showStatus(qint64 number, const QString& name) {
        m_ui.setStatusText(downloadingText(number, m_source.messageCount(), name));
        m_ui.pump();
    }

    // The fetch of `number` failed with the connection (lost, timed out, BYE).
    void failed(qint64 number, const platform::Error& e) {
        m_serverBrokeProtocol = m_serverBrokeProtocol || e.serverBrokeProtocol;
        if (!m_source.connected() && reconnecting()) {
            m_lostError = e.userText;   // asked again once connected
            return;
        }
        m_connectionLost = m_connectionLost || !m_source.connected();
        m_ui.showMessageBox(messageErrorText(number, e.userText), QStringLiteral("ERROR"), BoxIcon::Error);
        notDownloaded(number, connectionLostReason());
        reportProgress(true);
    }

    // Messages first..last of the mailbox being walked (the report's last row) are not
    // downloaded. The row's own count is set from the run's when its turn ends.
    void notDownloaded(MailboxReport& report, qint64 first, qint64 last, const QString& reason) {
        m_result.notDownloaded += last - first + 1;
        addFailure(report, first, last, reason);
    }
    void notDownloaded(qint64 number, const QString& reason) {
        notDownloaded(m_result.report.mailboxes.back(), number, number, reason);
    }

    // The numbers a walk has not yet taken, however many the server claims.
    void passOver(MailboxReport& report, const WalkRange& range, qint64 count, const QString& reason) {
        range.forEachRest(count, [&](qint64 first, qint64 last) { notDownloaded(report, first, last, reason); });
    }

    // False when the fetch failed (its box shown). inHandAfter: how the progress counts the
    // message once it is taken (see m_inHand).
    bool takeMessage(InFlight& item, const QString& folder, int inHandAfter) {
        FetchOutcome fetched;
        try {
            fetched = m_source.finishMessage();
            if (item.resuming && (item.mismatch || !fetched.received)) {
                // The rest did not fit what came first (or was not sent): the message whole.
                item.restart();
                m_source.requestMessage(int(item.number), item);
                fetched = m_source.finishMessage();
            }
        } catch (const platform::Error& e) {
            m_inHand = inHandAfter;
            if (e.kind == platform::ErrorKind::Interrupted) {
                m_result.stopped = true;   // the user's stop, noticed while the fetch waited: no box
                m_interrupted = true;
                return false;
            }
            failed(item.number, e);
            if (m_lostError)
                keepPartial(item);
            return false;
        }
        m_inHand = inHandAfter;
        if (fetched.received)
            m_reconnector.progressed();   // the connection brought something new
        if (!fetched.received && item.presumed && item.number > m_countAtOpen) {
            // Asked on the round's count, and not there when opened: none missed (mail that
            // came meanwhile is the next run's, like any after the commands went out). The
            // walk takes nothing from here on: a later number taken would leave this one a hole.
            m_sealedAt = std::min(m_sealedAt.value_or(item.number - 1), item.number - 1);
            reportProgress(true);
            return true;
        }
        if (!fetched.received) {   // refused by the server: nothing to write
            notDownloaded(item.number, fetched.reason);
            reportProgress(true);
            return true;
        }

        m_result.report.bytesFetched += item.file->size();
        const std::optional<quint32> uid = m_source.lastUid();
        // The id asked for this number, when the UID that came with the bytes confirms it.
        QByteArray idKey;
        if (const std::optional<DuplicateLinks::Message> message = m_links.message(item.number);
            message && (!uid || *uid == message->uid))
            idKey = message->idKey;
        if (m_backup && m_backup->uidAlreadyThere(uid)) {
            ++m_result.skipped;   // the numbers moved under the run: its file is there already
            reportProgress(true);
            return true;   // the temporary file goes with the item, unpublished
        }
        const QString firstPath = firstPathOf(folder, item.number, item.file->head());
        if (item.file->writesBehind()) {
            writeBehind(item, uid, idKey, firstPath);
            return true;
        }
        finishWrites();   // the messages before it have their files, and so their names, first
        if (m_backup) {
            // A killed run's file, or one an older index named: these very bytes are there.
            if (const std::optional<QString> there =
                    m_backup->sameFileThere(uid, firstPath, item.file->size(), item.file->sha256())) {
                m_backup->published(uid, *there, item.file->size(), item.file->sha256(), idKey);
                m_links.published(idKey, *there, item.file->size(), item.file->sha256());
                ++m_result.skipped;
                reportProgress(true);
                return true;
            }
        }
        // Not under a name the index gives another message, should its file be gone.
        const QString path = m_writer.publish(*item.file, firstPath, [&](const QString& candidate) {
            return m_backup && m_backup->nameHeld(uid, candidate);
        });
        if (m_backup) {
            // Held until the file is on disk: a kill in between costs a fetch, never a message.
            m_backup->published(uid, path, item.file->size(), item.file->sha256(), idKey);
            if (m_backup->pending() >= kIndexLinesPerSync)
                vouch(*m_backup);
        }
        m_links.published(idKey, path, item.file->size(), item.file->sha256());
        ++m_result.filesWritten;   // counted only once the file holds the whole message under its final name
        m_result.bytesWritten += item.file->size();
        noteTaken(item.file->size());
        reportProgress(true);
        return true;
    }

    // The message, all its bytes in, gets its file on the writer's thread as takeMessage()
    // would give it one, while the walk takes in the next ones; counted once it has it.
    void writeBehind(InFlight& item, std::optional<quint32> uid, const QByteArray& idKey, const QString& firstPath) {
        // What can fail comes first: a failure here leaves this message the walk's to count.
        m_writer.collect();
        if (m_backup && m_backup->pending() >= kIndexLinesPerSync)
            vouch(*m_backup);
        MailboxBackup* const backup = m_backup;   // finished with before the walk leaves it
        const qint64 number = item.number;
        const quint64 size = item.file->size();
        std::function<std::optional<QString>(const QByteArray&)> alreadyThere;
        if (backup)
            alreadyThere = [=](const QByteArray& sha256) {
                return backup->sameFileThere(uid, firstPath, size, sha256);
            };
        m_writer.writeBehind(
            std::move(item.file), firstPath,
            [=](const QString& candidate) { return backup && backup->nameHeld(uid, candidate); }, alreadyThere,
            [=, this](const MessageFileWriter::Written& written) {
                if (written.error || written.dropped) {
                    notDownloaded(number, runStoppedReason());   // the error ends the run
                } else {
                    if (backup)
                        backup->published(uid, written.path, size, written.sha256, idKey);
                    m_links.published(idKey, written.path, size, written.sha256);
                    if (written.alreadyThere) {
                        ++m_result.skipped;
                    } else {
                        ++m_result.filesWritten;
                        m_result.bytesWritten += size;
                    }
                }
            });
        noteTaken(size);
        reportProgress(true);
    }

    void noteTaken(quint64 size) {
        ++m_taken;
        m_takenBytes += size;
    }

    // Links need each file named before the next message is looked up by its id; one at a
    // time, each message is on disk before the next is asked for.
    bool writesBehind() const { return !m_links.wanted(m_source) && !(m_in.oneAtATime && m_in.oneAtATime()); }

    // Every message handed to the writer has its file, and is counted (syncsToo: and every
    // sync asked is done).
    void finishWrites(bool syncsToo = false) { m_writer.finish(syncsToo); }
    // The same on the way out of a failure: a further failure is counted, never thrown.
    void finishWritesQuietly(bool syncsToo = false) {
        for (;;) {
            try {
                m_writer.finish(syncsToo);
                return;
            } catch (...) {
            }
        }
    }

    const DownloadInputs& m_in;
    MessageSource& m_source;
    DownloadUi& m_ui;
    DownloadResult& m_result;
    const QString m_destination;
    const int m_localOffsetSeconds;
    MessageFileWriter m_writer;
    const IndexAccount m_account;
    DuplicateLinks m_links;
    MailboxBackup* m_backup = nullptr;   // the mailbox being walked
    QSet<QString> m_vouching;            // folders whose lines wait for a sync on the writer's thread
    // The messages written, and those handed to the writer's thread whatever becomes of
    // them: what the request window and the progress go by, so that neither depends on
    // when the writer's thread is done with a message.
    qint64 m_taken = 0;
    quint64 m_takenBytes = 0;
    qint64 m_row = -1;                  // its row
    qint64 m_countAtOpen = 0;           // its message count when it was opened
    bool m_lookahead = false;           // later mailboxes' commands may go out before their turn
    std::deque<Ahead> m_ahead;          // those sent, in the order sent
    qint64 m_aheadScanFrom = -1;        // the row from which nothing more could be sent
    std::optional<qint64> m_sealedAt;   // the current walk's count when later commands went out
    DownloadProgress m_progress;
    quint64 m_bytesAnnounced = 0;   // the literal sizes of the messages begun
    qint64 m_messagesAnnounced = 0;
    std::function<qint64()> m_walkAhead;   // numbers of the current walk not yet taken
    // The message being taken, as the count above misses it (+1: out of the queue) or still
    // holds it after it was counted (-1: one at a time, before the walk moves on).
    qint64 m_inHand = 0;
    qint64 m_handNumber = 0;                    // the message being taken, until it is counted; 0: none
    bool m_interrupted = false;                 // a wait cut short by the user's stop
    bool m_connectionLost = false;              // messages were passed over because the connection went
    qint64 m_laterListed = 0;                   // numbers of the ticked mailboxes after the current one
    QHash<QString, MailboxStatus> m_statuses;   // the STATUS round's answers, by name
    QSet<QString> m_unchanged;                  // as the last complete walk left them, at the round
    std::optional<quint64> m_laterBytes;        // of the mailboxes after the current one, where told
    std::optional<quint64> m_currentMean;       // bytes per message of the current one, where told
    std::optional<quint64> m_currentBytes;      // what the current one's walk fetches, where its sizes came
    quint64 m_announcedBefore = 0;              // m_bytesAnnounced when those sizes came
    // The mailbox being walked, as a reconnect opens it again.
    struct Opened {
        QString name;
        bool leaveUnread = false;
        bool fetchUid = false;   // the UID comes with each message
        std::optional<quint32> validity;
        MailboxReport* row = nullptr;
    } m_opened;
    std::vector<quint32> m_uids;   // by number - 1, while the walk can go on after a loss
    bool m_resumable = false;      // m_uids holds the walked mailbox's UIDs
    quint64 m_expungesKnown = 0;   // the source's EXPUNGEs when m_uids last matched its numbers
    Reconnector m_reconnector;
    std::optional<QString> m_lostError;   // a fetch cut short by a lost connection, to ask again
    // The start of the message whose fetch the lost connection cut, kept for its rest.
    struct Partial {
        quint32 uid = 0;
        QString folder;
        std::unique_ptr<PendingMessage> file;
        quint64 total = 0;   // the size first announced
    };
    std::map<quint32, Partial> m_partials;   // by UID: starts kept from fetches a loss cut short
    bool m_serverBrokeProtocol = false;      // the client hung up on it: no connecting again
    std::optional<qint64> m_countAtLoss;     // the message count before connecting again, until it worked
    QElapsedTimer m_progressClock;
};

}   // namespace

QString retrievingText(const QString& mailbox) {
    return QStringLiteral("Retrieving email list from ") + mailbox + QStringLiteral("...");
}

QString downloadingText(qint64 number, qint64 count, const QString& mailbox) {
    return QStringLiteral("Downloading ") + QString::number(number) + QStringLiteral(" of ") + QString::number(count) +
           QStringLiteral(" from ") + mailbox + QStringLiteral("...");
}

QString messageErrorText(qint64 number, const QString& error) {
    return QStringLiteral("Message Number: ") + QString::number(number) + QStringLiteral("\r\rError Message: ") + error;
}

QString closingText(qint64 filesWritten, qint64 notDownloaded, qint64 reconnects) {
    QString text = QStringLiteral("Total Downloaded EML Files: ") + QString::number(filesWritten);
    if (notDownloaded > 0)
        text += QStringLiteral("\rNot downloaded: ") + QString::number(notDownloaded);
    if (reconnects > 0)
        text += QStringLiteral("\rReconnected: ") + QString::number(reconnects);
    return text;
}

void makePrivatePath(const QString& path) {
    // Each missing folder 0700, like the mailbox folders and the mail (the umask may narrow
    // it further); what exists is left as it is.
    const QString clean = QDir::cleanPath(path);
    for (qsizetype from = 1;; ++from) {
        const qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        const QString part = slash < 0 ? clean : clean.left(slash);
        ::mkdir(QFile::encodeName(part).constData(), 0700);
        if (slash < 0)
            return;
        from = slash;
    }
}

qint64 walkLength(bool rangeOn, qint64 start, qint64 stop, qint64 count) {
    const RangeNow range{rangeOn, start, stop};
    return range.remainingFrom(range.first(), count);
}

namespace {

// The files written so far stay, and reach the disk before the error is shown.
void endAfterError(Run& run, DownloadUi& ui) {
    run.syncWrittenQuietly();
    ui.setBusy(false);
}

}   // namespace

void RunDownload(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui, DownloadResult& result,
                 FileSystemCalls calls) {
    result = DownloadResult{};
    const QString destination = inputs.destination();
    // Ended before its first mailbox: the report says so, not "complete".
    if (destination.isEmpty()) {
        result.report.ended = RunEnding::Error;
        result.report.error = QStringLiteral("Unable to create directory");
        throw platform::Error(result.report.error);
    }
    makePrivatePath(destination);   // with every missing parent; only the outcome below counts
    if (!QFileInfo(destination).isDir()) {
        result.destinationMissing = true;
        result.report.ended = RunEnding::Error;
        result.report.error = QStringLiteral("Directory not found: ") + destination;
        ui.showMessageBox(QStringLiteral("Directory not found: ") + destination, QStringLiteral("WARNING"),
                          BoxIcon::Warning);
        return;
    }

    ui.setBusy(true);
    Run run(inputs, source, ui, result, destination, std::move(calls));
    try {
        run.walkRows();
    } catch (const platform::Error& e) {
        if (e.kind == platform::ErrorKind::Interrupted) {
            result.stopped = true;
            result.report.ended = RunEnding::Stopped;
        } else {
            result.report.ended = source.connected() ? RunEnding::Error : RunEnding::ConnectionLost;
            result.report.error = e.userText;
        }
        endAfterError(run, ui);
        throw;
    } catch (const std::bad_alloc&) {
        result.report.ended = RunEnding::OutOfMemory;
        endAfterError(run, ui);
        throw;
    } catch (...) {
        result.report.ended = RunEnding::Error;
        endAfterError(run, ui);
        throw;
    }
    if (result.stopped)
        result.report.ended = RunEnding::Stopped;
    else if (run.connectionLost())
        result.report.ended = RunEnding::ConnectionLost;
    try {
        run.syncWritten();   // one sync, so the closing box never counts files a power cut could take
    } catch (const platform::Error& e) {
        result.report.ended = RunEnding::Error;
        result.report.error = e.userText;
        ui.setBusy(false);
        throw;
    }
    ui.setBusy(false);

    if (result.stopped)
        return;   // the caller reports a stopped run
    if (result.mailboxesVisited == 0) {
        ui.showMessageBox(QStringLiteral("No mailbox selected!"), QStringLiteral("Warning"), BoxIcon::Warning);
        return;
    }
    ui.setStatusText(QStringLiteral("Download finished"));
    ui.showClosingBox(closingText(result.filesWritten, result.notDownloaded, result.report.reconnects),
                      QStringLiteral("Finished"), result.notDownloaded > 0 ? BoxIcon::Warning : BoxIcon::Information,
                      reportDetailsText(result.report));
}

DownloadResult RunDownload(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui) {
    DownloadResult result;
    RunDownload(inputs, source, ui, result);
    return result;
}

}   // namespace download

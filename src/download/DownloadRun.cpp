#include "download/DownloadRun.h"

#include "download/LeftoverFiles.h"
#include "download/MailboxBackup.h"
#include "download/MessageFileWriter.h"
#include "mail/MessageHeaders.h"
#include "platform/Error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <sys/stat.h>

namespace download {

namespace {

// The numbers a walk still takes from index (zero-based) on, N being the message count.
qint64 remainingFrom(qint64 index, bool rangeOn, qint64 start, qint64 stop, qint64 count) {
    if (index < 0 || index >= count)
        return 0;
    if (rangeOn && start > stop)
        return index + 1 >= stop ? index + 1 - stop + 1 : 0;
    const qint64 last = rangeOn ? std::min(stop, count) : count;
    return std::max<qint64>(0, last - index);
}

class Run {
public:
    Run(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui, DownloadResult& result,
        const QString& destination)
        : m_in(inputs), m_source(source), m_ui(ui), m_result(result), m_destination(destination),
          m_localOffsetSeconds(mail::currentLocalOffsetSeconds()) {}

    void walkRows() {
        for (qint64 row = 0; row < m_in.rowCount(); ++row) {
            if (stopRequested())
                return;
            if (m_in.rowTicked(row))
                takeMailbox(row);
            if (m_result.stopped)
                return;
        }
    }

    void syncWritten() { m_writer.syncWritten(); }

private:
    bool stopRequested() {
        if (m_in.stopRequested && m_in.stopRequested())
            m_result.stopped = true;
        return m_result.stopped;
    }

    // Keeps the mailbox's row of the report in step with the run's counts, however the
    // mailbox's turn ends (an error escaping included).
    class ReportScope {
    public:
        ReportScope(DownloadResult& result, const QString& name, const QString& folder)
            : m_result(result), m_index(result.report.mailboxes.size()), m_written(result.filesWritten),
              m_skipped(result.skipped), m_notDownloaded(result.notDownloaded) {
            result.report.mailboxes.push_back(MailboxReport{name, folder});
        }
        ~ReportScope() {
            MailboxReport& row = m_result.report.mailboxes[m_index];
            row.written = m_result.filesWritten - m_written;
            row.skipped = m_result.skipped - m_skipped;
            row.notDownloaded = m_result.notDownloaded - m_notDownloaded;
        }
        MailboxReport& row() { return m_result.report.mailboxes[m_index]; }

    private:
        DownloadResult& m_result;
        const std::size_t m_index;
        const qint64 m_written, m_skipped, m_notDownloaded;
    };

    void takeMailbox(qint64 row) {
        const QString name = m_in.rowCaption(row);
        const QString folder = m_destination + QLatin1Char('/') + mailboxFolderName(name);
        // One level; a folder that exists is used as it is, and one that cannot be made
        // shows up as the error of the first file written into it.
        ::mkdir(QFile::encodeName(folder).constData(), 0777);
        removeDeadRunLeftovers(folder);
        ++m_result.mailboxesVisited;
        ReportScope report(m_result, name, folder);
        m_ui.pump();

        const bool leaveUnread = m_in.leaveUnread && m_in.leaveUnread();
        const bool skip = m_in.skipDownloaded && m_in.skipDownloaded();
        // Both off: SELECT and "FETCH n (RFC822)", the wire as it always was.
        m_source.setFetchForm(leaveUnread, leaveUnread || skip);
        const std::optional<int> selected = leaveUnread ? m_source.examine(name) : m_source.select(name);
        m_ui.setStatusText(retrievingText(name));
        m_ui.pump();
        if (!selected) {
            // No FETCH goes to a mailbox the server would not select: what the list showed
            // for it is not downloaded.
            if (m_in.rowMessageCount) {
                report.row().onServer = m_in.rowMessageCount(row);
                m_result.notDownloaded +=
                    walkLength(m_in.rangeOn(), m_in.rangeStart(), m_in.rangeStop(), m_in.rowMessageCount(row));
            }
            return;
        }
        report.row().onServer = *selected;
        MailboxBackup backup(m_source, name, folder, skip);
        backup.opened(*selected);
        walk(name, folder, backup);
    }

    void walk(const QString& name, const QString& folder, MailboxBackup& backup) {
        qint64 index = m_in.rangeOn() ? m_in.rangeStart() - 1 : 0;
        for (;;) {
            const qint64 count = m_source.messageCount();
            if (index >= count || index < 0)   // numbers start at 1: a Stop below 1 ends here
                return;
            if (stopRequested())
                return;
            if (!m_source.connected()) {
                // Lost connection: the rest of this walk is passed over without requests.
                m_result.notDownloaded +=
                    remainingFrom(index, m_in.rangeOn(), m_in.rangeStart(), m_in.rangeStop(), count);
                return;
            }
            if (backup.alreadyThere(index + 1))
                ++m_result.skipped;   // neither fetched nor written
            else
                takeMessage(index + 1, count, name, folder, backup);

            const bool rangeOn = m_in.rangeOn();
            const qint64 start = m_in.rangeStart();
            const qint64 stop = m_in.rangeStop();
            const bool downward = rangeOn && start > stop;
            index += downward ? -1 : 1;
            if (rangeOn && !downward && index + 1 > stop)
                return;
            if (downward && index + 1 < stop)
                return;
        }
    }

    void takeMessage(qint64 number, qint64 count, const QString& name, const QString& folder, MailboxBackup& backup) {
        m_ui.setStatusText(downloadingText(number, count, name));
        m_ui.pump();

        std::optional<QByteArray> message;
        try {
            message = m_source.fetchMessage(int(number));
        } catch (const platform::Error& e) {
            m_ui.showMessageBox(messageErrorText(number, e.userText), QStringLiteral("ERROR"), BoxIcon::Error);
            ++m_result.notDownloaded;
            return;
        }
        if (!message) {   // refused by the server: nothing to write
            ++m_result.notDownloaded;
            return;
        }

        const std::optional<quint32> uid = m_source.lastUid();
        if (backup.uidAlreadyThere(uid)) {
            ++m_result.skipped;   // the numbers moved under the run: its file is there already
            return;
        }
        const mail::MessageHeaders headers = mail::readMessageHeaders(*message, m_localOffsetSeconds);
        const QString fileName = BuildMessageFileName(m_in.style(), number, headers.date, headers.subject);
        const QString path =
            m_writer.write(folder + QLatin1Char('/') + fitFileNameBytes(fileName, kMaxFileNameBytes), *message);
        backup.published(uid, path);   // after the file: a kill in between costs a second copy, never a message
        ++m_result.filesWritten;   // counted only once the file holds the whole message under its final name
        m_result.bytesWritten += quint64(message->size());
    }

    const DownloadInputs& m_in;
    MessageSource& m_source;
    DownloadUi& m_ui;
    DownloadResult& m_result;
    const QString m_destination;
    const int m_localOffsetSeconds;
    MessageFileWriter m_writer;
};

}  // namespace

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

QString closingText(qint64 filesWritten, qint64 notDownloaded) {
    QString text = QStringLiteral("Total Downloaded EML Files: ") + QString::number(filesWritten);
    if (notDownloaded > 0)
        text += QStringLiteral("\rNot downloaded: ") + QString::number(notDownloaded);
    return text;
}

qint64 walkLength(bool rangeOn, qint64 start, qint64 stop, qint64 count) {
    return remainingFrom(rangeOn ? start - 1 : 0, rangeOn, start, stop, count);
}

void RunDownload(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui, DownloadResult& result) {
    result = DownloadResult{};
    const QString destination = inputs.destination();
    if (destination.isEmpty())
        throw platform::Error(QStringLiteral("Unable to create directory"));
    QDir().mkpath(destination);   // with every missing parent; only the outcome below counts
    if (!QFileInfo(destination).isDir()) {
        ui.showMessageBox(QStringLiteral("Directory not found: ") + destination, QStringLiteral("WARNING"),
                          BoxIcon::Warning);
        return;
    }

    ui.setBusy(true);
    Run run(inputs, source, ui, result, destination);
    try {
        run.walkRows();
    } catch (...) {
        // The files written so far stay, and reach the disk before the error is shown.
        try {
            run.syncWritten();
        } catch (const platform::Error&) {
        }
        ui.setBusy(false);
        throw;
    }
    try {
        run.syncWritten();   // one sync, so the closing box never counts files a power cut could take
    } catch (...) {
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
    ui.showClosingBox(closingText(result.filesWritten, result.notDownloaded), QStringLiteral("Finished"),
                      result.notDownloaded > 0 ? BoxIcon::Warning : BoxIcon::Information,
                      reportDetailsText(result.report));
}

DownloadResult RunDownload(const DownloadInputs& inputs, MessageSource& source, DownloadUi& ui) {
    DownloadResult result;
    RunDownload(inputs, source, ui, result);
    return result;
}

}  // namespace download

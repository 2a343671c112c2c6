#include "cli/Cli.h"

#include "app/Presets.h"
#include "app/SettingsIni.h"
#include "app/SignInSettings.h"
#include "app/StoredAccount.h"
#include "app/TokenFile.h"
#include "auth/BrowserSignIn.h"
#include "cli/CliOptions.h"
#include "connection/ConnectAndList.h"
#include "connection/TokenSignIn.h"
#include "discovery/Discovery.h"
#include "download/DownloadIndex.h"
#include "download/DownloadRun.h"
#include "download/ProgressText.h"
#include "download/Reconnect.h"
#include "download/MessageFileNaming.h"
#include "download/ImapMessageSource.h"
#include "download/Verify.h"
#include "imap/ImapClient.h"
#include "platform/AppIdentity.h"
#include "platform/Error.h"
#include "platform/PasswordProtector.h"
#include "platform/TerminalText.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cli {
namespace {

// What a command came to. The exit status follows from it alone (exitStatus).
enum class Outcome {
    Done,
    NotDownloaded,        // messages left behind
    NothingFound,         // discover: no settings for the address
    RefusedMailbox,       // a mailbox the server would not select
    StoppedBySignal,      // SIGINT or SIGTERM
    RefusedList,          // the server would not list the mailboxes
    Incomplete,           // verify: messages or mailboxes missing from the destination
    Usage,                // the caller's mistake
    ConnectFailure,       // connecting or signing in failed
    SignInAgain,          // the stored OAuth2 grant is missing or refused
    DestinationMissing,   // the destination is no folder and could not be made
    ReportNotWritten,     // --report could not be written
    StoppedByError,       // an error ended the run, or the command before it began
};

int exitStatus(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return 0;
        case Outcome::NotDownloaded:
        case Outcome::NothingFound:
        case Outcome::RefusedMailbox:
        case Outcome::StoppedBySignal:
        case Outcome::RefusedList:
        case Outcome::Incomplete:
            return 1;   // partial
        case Outcome::Usage:
            return 2;
        case Outcome::ConnectFailure:
        case Outcome::SignInAgain:
            return 3;
        case Outcome::DestinationMissing:
        case Outcome::ReportNotWritten:
        case Outcome::StoppedByError:
            return 4;
    }
    return 4;   // not reached: every outcome has its case above
}

void write(QIODevice& device, const QString& text) {
    device.write(text.toUtf8());
}

// The run's texts break lines with a lone CR (and the error window's with CR LF); a terminal
// wants LF. Every other control character, which can only have come from the server, is
// shown escaped.
QString terminalText(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return printable(text, true);
}

const QString kInterrupted = QStringLiteral("Interrupted: stopped by a signal.");

QString listRefusedText(const QString& serverText) {
    return QStringLiteral("The server refused to list the mailboxes: ") + serverText;
}

[[noreturn]] void usage(const QString& reason) {
    throw platform::Error(platform::ErrorKind::Usage, reason);
}

QString firstLine(const QByteArray& bytes) {
    QByteArray line = bytes.left(bytes.indexOf('\n') < 0 ? bytes.size() : bytes.indexOf('\n'));
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

// The account as the window would show it, then --email presets, then explicit options.
struct Job {
    imap::ConnectionSettings connection;
    QString caFile;
    QString email;
    QString settingsPath;   // the settings file read, empty when none
    QString destination;
    QString style;
    std::optional<std::pair<int, int>> range;
    bool leaveUnread = true;
    bool skipDownloaded = false;
    bool oneAtATime = false;
    int reconnectAttempts = 0;   // after a lost connection, in a row
    bool linkDuplicates = true;
};

// The settings file the options name, else the window's; empty for none.
QString settingsFileFor(const CliOptions& options, const Surroundings& surroundings) {
    if (options.noSettings)
        return {};
    QString path;
    if (options.settingsFile) {
        path = *options.settingsFile;
        if (!QFileInfo(path).isFile())
            usage(QStringLiteral("settings file not found: %1").arg(path));
    } else {
        path = app::LocateSettings(surroundings.programFolder, surroundings.configFolder, QStringLiteral("ZELMARK"),
                                   QStringLiteral("Quarvel"))
                   .SettingsPath;
    }
    return QFileInfo(path).isFile() ? path : QString();
}

// The settings lookups for an address, as the window makes them; SIGINT/SIGTERM cancel.
discovery::Outcome lookUp(const QString& address, const QString& settingsPath, const Surroundings& surroundings) {
    discovery::Lookups lookups = surroundings.lookups;
    lookups.publicLookup =
        settingsPath.isEmpty() || app::readFlag(app::TSettingsIni(settingsPath), app::flags::PublicSettingsLookup);
    // The system's DNS answers through Qt's event loop.
    return discovery::discover(
        address, lookups, [] { QCoreApplication::processEvents(); },
        [stop = surroundings.stop] { return stop && stop->load(); });
}

Job resolve(const CliOptions& options, const Surroundings& surroundings, Streams& streams) {
    app::StoredAccount account;
    account.Port = 993;
    account.Tls = app::tlsCaption(app::kDefaultTlsMode);
    account.Ssl = app::sslCaption(app::kDefaultSslMethod);
    account.Directory = surroundings.desktopFolder;
    account.FilenameStyle = download::styleCaption(download::FileNameStyle::Id);
    const QString settingsPath = settingsFileFor(options, surroundings);
    if (!settingsPath.isEmpty()) {
        const auto protector = platform::PasswordProtector::inConfigFolder(surroundings.configFolder);
        account = app::loadStoredAccount(app::TSettingsIni(settingsPath), protector, account);
    }
    if (options.email) {
        account.Email = *options.email;
        app::applyGuess(account, app::GuessServerSettings(*options.email));
        // No preset and no --server: the settings are looked up; what is not found stays guessed.
        if (!options.server && discovery::shouldDiscover(*options.email)) {
            const discovery::Outcome found = lookUp(*options.email, settingsPath, surroundings);
            if (found.settings) {
                account.Server = found.settings->server;
                account.Port = found.settings->port;
                account.Tls = app::tlsCaption(found.settings->tls);
                account.Username = found.settings->username;
            }
            if (!options.quiet)
                write(streams.err, printable(discovery::statusText(found)) + QLatin1Char('\n'));
        }
    }

    Job job;
    job.settingsPath = settingsPath;
    job.email = account.Email;
    job.connection.host = options.server.value_or(account.Server);
    job.connection.port = options.port.value_or(account.Port);
    job.connection.user = options.user.value_or(account.Username);
    job.connection.tls = app::tlsModeFromCaption(options.tls.value_or(account.Tls)).value_or(app::kDefaultTlsMode);
    job.connection.ssl = app::sslMethodFromCaption(options.ssl.value_or(account.Ssl)).value_or(app::kDefaultSslMethod);
    job.caFile = options.caFile.value_or(QString());
    job.destination = options.dest.value_or(account.Directory);
    job.style = options.style.value_or(account.FilenameStyle);
    if (!download::styleFromCaption(job.style))
        job.style = download::styleCaption(download::FileNameStyle::Id);
    job.range = options.range;
    job.leaveUnread = options.leaveUnread.value_or(account.LeaveUnread);
    job.skipDownloaded = options.skipDownloaded.value_or(account.SkipDownloaded);
    job.oneAtATime = options.oneAtATime || account.OneAtATime;
    job.reconnectAttempts = options.retries.value_or(account.Reconnect ? download::kDefaultReconnectAttempts : 0);
    job.linkDuplicates = options.linkDuplicates.value_or(account.LinkDuplicates);

    if (options.oauth2 || options.command == Command::Login) {
        // Signed in with the stored OAuth2 grant: no password is read.
    } else if (options.passwordFile) {
        QFile file(*options.passwordFile);
        if (!file.open(QIODevice::ReadOnly))
            usage(
                QStringLiteral("cannot read the password file %1: %2").arg(*options.passwordFile, file.errorString()));
        job.connection.password = firstLine(file.readAll());
    } else if (options.passwordStdin) {
        job.connection.password = firstLine(streams.in.readLine());
    } else if (surroundings.passwordVariable) {
        job.connection.password = *surroundings.passwordVariable;
    } else if (!account.Password.isEmpty()) {
        job.connection.password = account.Password;
    } else {
        usage(QStringLiteral("no password: give --password-file or --password-stdin, or set QUARVEL_PASSWORD"));
    }
    if (!job.caFile.isEmpty() && !QFileInfo(job.caFile).isFile())
        usage(QStringLiteral("CA file not found: %1").arg(job.caFile));
    return job;
}

}   // namespace

QString progressLine(const download::DownloadProgress& progress, double seconds) {
    const double mb = double(progress.bytesReceived) / 1e6;
    QString line = QStringLiteral("%1 of %2 messages, %3 MB, %4 MB/s")
                       .arg(progress.messagesDone)
                       .arg(progress.messagesKnown)
                       .arg(mb, 0, 'f', 1)
                       .arg(mb / std::max(seconds, 0.001), 0, 'f', 1);
    // By bytes once sizes are known, so a large message moves the time left as it comes in.
    if (const auto left = download::progressFigures(progress, seconds).secondsLeft)
        line += QStringLiteral(", ") + download::durationText(*left) + QStringLiteral(" left");
    return line;
}

namespace {

// Progress on standard error: plain lines, or one live line on a terminal.
class Progress : public download::DownloadUi {
public:
    Progress(Streams& streams, bool quiet, std::function<bool(std::chrono::milliseconds)> wait)
        : m_streams(streams), m_quiet(quiet), m_wait(std::move(wait)) {
        m_clock.start();
    }

    void setStatusText(const QString& text) override {
        if (m_quiet || m_streams.errIsTerminal)
            return;                                                  // a terminal gets the one live line instead
        write(m_streams.err, printable(text) + QLatin1Char('\n'));   // holds a mailbox name
    }

    void showProgress(const download::DownloadProgress& progress) override {
        m_progress = progress;
        m_haveProgress = true;
        if (progress.messagesDone == progress.messagesKnown && !m_quiet && m_streams.errIsTerminal)
            redraw();   // a mailbox done: its last figures, however soon
        else
            pump();
    }

    void showMessageBox(const QString& text, const QString& caption, download::BoxIcon icon) override {
        clearLine();
        // A message's error box says what it is itself; the others get their caption.
        write(m_streams.err,
              terminalText(icon == download::BoxIcon::Error ? text : caption + QStringLiteral(": ") + text) +
                  QLatin1Char('\n'));
    }
    void showClosingBox(const QString&, const QString&, download::BoxIcon, const QString&) override {
        // The summary goes to standard output, from the run's result.
    }

    void pump() override {
        if (!m_quiet && m_streams.errIsTerminal && m_haveProgress &&
            (!m_redrawClock.isValid() || m_redrawClock.elapsed() >= 200))
            redraw();
    }
    void setBusy(bool) override {}
    bool waitToReconnect(std::chrono::milliseconds wait) override {
        clearLine();
        return m_wait(wait);
    }

    void finish() { clearLine(); }

private:
    void redraw() {
        const double seconds = std::max(0.001, m_clock.elapsed() / 1000.0);
        const QString line = progressLine(m_progress, seconds);
        write(m_streams.err, QStringLiteral("\r\x1b[K") + line);
        m_drawn = true;
        m_redrawClock.start();
    }
    void clearLine() {
        if (m_drawn)
            write(m_streams.err, QStringLiteral("\r\x1b[K"));
        m_drawn = false;
    }

    Streams& m_streams;
    const bool m_quiet;
    const std::function<bool(std::chrono::milliseconds)> m_wait;
    download::DownloadProgress m_progress;
    bool m_haveProgress = false;
    QElapsedTimer m_clock, m_redrawClock;
    bool m_drawn = false;
};

const char kSignInAgain[] = "Sign in again: quarvel-cli login";

// The wait before connecting again: the surroundings' own, else the clock's, in slices of
// at most 250 ms (a signal also cuts a slice short) so that a stop ends it at once.
std::function<bool(std::chrono::milliseconds)> reconnectWait(const Surroundings& surroundings) {
    if (surroundings.reconnectWait)
        return surroundings.reconnectWait;
    return [stop = surroundings.stop](std::chrono::milliseconds wait) {
        QDeadlineTimer deadline(wait.count());
        while (!(stop && stop->load())) {
            const qint64 left = deadline.remainingTime();
            if (left <= 0)
                return true;
            const qint64 slice = std::min<qint64>(left, 250);
            timespec pause{time_t(slice / 1000), long(slice % 1000) * 1000000L};
            ::nanosleep(&pause, nullptr);
        }
        return false;
    };
}

// Called between the short waits of every network call and lock: a signal ends the wait
// there, at once.
platform::Pump stopPump(const Surroundings& surroundings) {
    return [stop = surroundings.stop] {
        if (stop && stop->load())
            throw platform::Error(platform::ErrorKind::Interrupted, kInterrupted);
    };
}

// Signs in as the options say, through `connect` (which signs in with the settings given).
void signIn(imap::ImapClient& client, const Job& job, const CliOptions& options, const Surroundings& surroundings,
            const std::function<void(const imap::ConnectionSettings&)>& connect) {
    if (!options.oauth2) {
        connect(job.connection);
        return;
    }
    app::TokenFile tokenFile = app::TokenFile::inConfigFolder(surroundings.configFolder);
    auth::TokenSet tokens;
    tokens.refreshToken = tokenFile.refreshToken(job.email);
    if (tokens.refreshToken.isEmpty())
        throw platform::Error(platform::ErrorKind::SignInAgain, QString::fromLatin1(kSignInAgain));
    const auth::OAuthProvider provider = app::providerFor(app::TSettingsIni(job.settingsPath), job.email);
    const QString stored = tokens.refreshToken;
    if (connection::connectWithTokens(client, job.connection, provider, tokens, stopPump(surroundings), connect) ==
        connection::TokenSignIn::SignInAgain)
        throw platform::Error(platform::ErrorKind::SignInAgain, QString::fromLatin1(kSignInAgain));
    if (tokens.refreshToken != stored) {
        tokenFile.lockPump = stopPump(surroundings);
        tokenFile.storeRefreshToken(job.email, tokens.refreshToken);   // the provider rotated it
    }
}

// The browser sign-in, then proof that the grant is this account's before it is kept: the
// provider's ID token (where it sends one) must name the address, and the server must take
// the new token as the configured user. Another user's code delivered to the receiver
// (PKCE does not stop that) thus never becomes this account's stored grant.
Outcome login(imap::ImapClient& client, const Job& job, Streams& streams, const Surroundings& surroundings) {
    if (job.email.isEmpty())
        usage(QStringLiteral("no address to sign in: give --email"));
    if (job.connection.host.isEmpty() || job.connection.user.isEmpty())
        usage(QStringLiteral("no server or user name to check the sign-in with: give --server and --user"));
    const platform::Pump pump = stopPump(surroundings);
    const auth::OAuthProvider provider = app::providerFor(app::TSettingsIni(job.settingsPath), job.email);
    auth::BrowserSignInHooks hooks;
    hooks.showAddress = [&](const QString& address) {
        write(streams.err,
              QStringLiteral("Open this address in a web browser to sign in:\n") + address + QLatin1Char('\n'));
    };
    hooks.openBrowser = surroundings.openBrowser;
    hooks.pump = pump;
    const auth::TokenSet tokens = auth::signInWithBrowser(provider, job.email, hooks);
    if (tokens.refreshToken.isEmpty())
        throw platform::Error(platform::ErrorKind::Connect,
                              QStringLiteral("The provider granted no refresh token, so nothing can be kept for later "
                                             "runs; check that OAuthScope asks for offline access."));
    imap::ConnectionSettings settings = job.connection;
    settings.password.clear();
    settings.accessToken = tokens.accessToken;
    try {
        client.connectAndLogin(settings);
    } catch (const platform::Error& e) {
        if (!client.signInRefused())
            throw;
        throw platform::Error(platform::ErrorKind::Connect,
                              QStringLiteral("The server did not accept the new sign-in as %1, so it was not kept.\r%2")
                                  .arg(settings.user, e.userText));
    }
    client.disconnect();
    pump();   // a stop asked for meanwhile: nothing is kept
    app::TokenFile tokenFile = app::TokenFile::inConfigFolder(surroundings.configFolder);
    tokenFile.lockPump = pump;
    tokenFile.storeRefreshToken(job.email, tokens.refreshToken);
    write(streams.out,
          QStringLiteral("Signed in as %1; list and download take --auth oauth2 from now on.\n").arg(job.email));
    return Outcome::Done;
}

Outcome list(imap::ImapClient& client, const Job& job, const CliOptions& options, Streams& streams,
             const Surroundings& surroundings) {
    std::vector<connection::MailboxRow> rows;
    signIn(client, job, options, surroundings, [&](const imap::ConnectionSettings& settings) {
        rows = connection::ConnectAndList(client, settings, job.oneAtATime, job.leaveUnread);
    });
    for (const connection::MailboxRow& row : rows)
        write(streams.out, printable(row.name) + QLatin1Char('\t') +
                               (row.count ? QString::number(*row.count) : QStringLiteral("-")) + QLatin1Char('\n'));
    const std::optional<QString> refusal = client.listRefusal();
    client.disconnect();
    if (refusal) {
        write(streams.err,
              QStringLiteral("quarvel-cli: ") + terminalText(listRefusedText(*refusal)) + QLatin1Char('\n'));
        return Outcome::RefusedList;
    }
    return Outcome::Done;
}

// After a lost connection: connects and signs in again as the run began.
std::function<void()> reconnectWith(imap::ImapClient& client, const Job& job, const CliOptions& options,
                                    const Surroundings& surroundings) {
    return [&client, &job, &options, &surroundings] {
        signIn(client, job, options, surroundings,
               [&](const imap::ConnectionSettings& settings) { client.connectAndLogin(settings); });
    };
}

bool writeReportFile(const CliOptions& options, Streams& streams, const download::RunReport& report);

// The report of a run that ended before its first mailbox: how, and why.
void writeEndingReport(const CliOptions& options, Streams& streams, download::RunEnding ended,
                       const QString& error = {}) {
    download::RunReport report;
    report.ended = ended;
    report.error = error;
    writeReportFile(options, streams, report);
}

// Signs in and picks the mailboxes asked for, in the server's order, once each; a parent
// that holds no messages is passed by. nullopt when the server refused the list (said on
// standard error): without it nothing can be chosen, and a backup that silently saved
// nothing must not look complete.
std::optional<QStringList> signInAndChoose(imap::ImapClient& client, const Job& job, const CliOptions& options,
                                           Streams& streams, const Surroundings& surroundings) {
    try {
        signIn(client, job, options, surroundings,
               [&](const imap::ConnectionSettings& settings) { client.connectAndLogin(settings); });
    } catch (const platform::Error& e) {
        // No connection to end: only the report, so an earlier run's cannot stand for this one.
        if (e.kind == platform::ErrorKind::Interrupted)
            writeEndingReport(options, streams, download::RunEnding::Stopped);
        else
            writeEndingReport(options, streams, download::RunEnding::Error, e.userText);
        throw;
    }
    std::optional<QStringList> listed;
    try {
        listed = client.listMailboxes();
    } catch (const platform::Error& e) {
        // The run ends before its first mailbox; the report says how (the error's outcome stands).
        if (e.kind == platform::ErrorKind::Interrupted) {
            client.disconnect();   // the connection still works: LOGOUT
            writeEndingReport(options, streams, download::RunEnding::Stopped);
        } else {
            const download::RunEnding ended =
                client.connected() ? download::RunEnding::Error : download::RunEnding::ConnectionLost;
            client.closeNow();
            writeEndingReport(options, streams, ended, e.userText);
        }
        throw;
    }
    if (!listed) {
        const QString refusal = client.listRefusal().value_or(QString());
        client.disconnect();
        write(streams.err,
              QStringLiteral("quarvel-cli: ") + terminalText(listRefusedText(refusal)) + QLatin1Char('\n'));
        return std::nullopt;
    }
    QStringList chosen;
    if (options.all) {
        for (const QString& name : *listed)
            if (client.selectable(name))
                chosen << name;
        return chosen;
    }
    for (const QString& name : options.mailboxes) {
        if (!listed->contains(name)) {
            client.disconnect();
            const QString why = QStringLiteral("no such mailbox: %1 (see quarvel-cli list)").arg(printable(name));
            writeEndingReport(options, streams, download::RunEnding::Error, why);
            usage(why);
        }
    }
    for (const QString& name : *listed)
        if (options.mailboxes.contains(name))
            chosen << name;
    return chosen;
}

// Replaced whole or not at all, so a reader never sees half a report; private like the mail,
// and never written through a symbolic link, which could point at any file of the user's.
// False with why when it could not be written; *refused when the path is a link.
bool writeReport(const QString& path, const download::RunReport& report, QString* why) {
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(encoded.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        *why = QStringLiteral("it is a symbolic link, which is never followed");
        return false;
    }
    const QFileInfo info(path);
    QByteArray temp = QFile::encodeName(info.path()) + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);   // 0600
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const QByteArray json = download::reportJson(report);
    bool written = ::fchmod(fd, 0600) == 0;
    for (qsizetype done = 0; written && done < json.size();) {
        const ssize_t n = ::write(fd, json.constData() + done, std::size_t(json.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        done += n > 0 ? n : 0;
    }
    // rename() replaces the name itself: a link planted meanwhile is replaced, not followed.
    written = written && ::fsync(fd) == 0;
    const int error = errno;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temp.constData(), encoded.constData()) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(written ? errno : error));
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

// Writes --report when it was asked for; false, said on standard error, when it could not be.
bool writeReportFile(const CliOptions& options, Streams& streams, const download::RunReport& report) {
    if (!options.reportFile)
        return true;
    QString why;
    if (writeReport(*options.reportFile, report, &why))
        return true;
    write(streams.err, QStringLiteral("quarvel-cli: cannot write the report %1: %2\n").arg(*options.reportFile, why));
    return false;
}

download::IndexAccount indexAccount(const Job& job) {
    return {job.connection.host, job.connection.port, job.connection.user};
}

Outcome download(imap::ImapClient& client, const Job& job, const CliOptions& options, Streams& streams,
                 const Surroundings& surroundings) {
    const std::optional<QStringList> asked = signInAndChoose(client, job, options, streams, surroundings);
    if (!asked) {
        // A report left from an earlier run must not stand for this one.
        download::RunReport report;
        report.ended = download::RunEnding::Error;
        report.error = listRefusedText(client.listRefusal().value_or(QString()));
        return writeReportFile(options, streams, report) ? Outcome::RefusedList : Outcome::ReportNotWritten;
    }
    const QStringList& chosen = *asked;

    Progress progress(streams, options.quiet, reconnectWait(surroundings));
    download::ImapMessageSource source(client);
    source.reconnectWith = reconnectWith(client, job, options, surroundings);
    const std::optional<download::FileNameStyle> style = download::styleFromCaption(job.style);
    download::DownloadInputs inputs;
    inputs.destination = [&] { return job.destination; };
    inputs.rowCount = [&] { return qint64(chosen.size()); };
    inputs.rowCaption = [&](qint64 row) { return chosen.at(row); };
    inputs.rowTicked = [](qint64) { return true; };
    inputs.rangeOn = [&] { return job.range.has_value(); };
    inputs.rangeStart = [&] { return qint64(job.range ? job.range->first : app::kRangeMin); };
    inputs.rangeStop = [&] { return qint64(job.range ? job.range->second : app::kRangeMax); };
    inputs.style = [&] { return style.value_or(download::FileNameStyle::Id); };
    inputs.stopRequested = [&] { return surroundings.stop && surroundings.stop->load(); };
    inputs.leaveUnread = [&] { return job.leaveUnread; };
    inputs.skipDownloaded = [&] { return job.skipDownloaded; };
    inputs.oneAtATime = [&] { return job.oneAtATime; };
    inputs.reconnectAttempts = [&] { return job.reconnectAttempts; };
    inputs.linkDuplicates = [&] { return job.linkDuplicates; };
    inputs.account = [&] { return indexAccount(job); };

    download::DownloadResult result;
    std::optional<Outcome> failure;   // an error's, which no other outcome overrides
    try {
        download::RunDownload(inputs, source, progress, result);
    } catch (const platform::Error& e) {
        progress.finish();
        if (e.kind == platform::ErrorKind::Interrupted) {
            result.stopped = true;   // noticed while a selection waited
        } else if (client.signInRefused()) {
            // Connecting again, the server refused the sign-in itself: no retry mends that.
            write(streams.err, terminalText(connection::ConnectErrorLines(e.userText, job.email)) + QLatin1Char('\n'));
            failure = Outcome::ConnectFailure;
        } else {
            write(streams.err, QStringLiteral("quarvel-cli: ") + terminalText(e.userText) + QLatin1Char('\n'));
            failure = Outcome::StoppedByError;
        }
    } catch (const std::bad_alloc&) {
        // What was written stays, and the summary and report below still say so. The reply
        // being read was cut off: the connection is out of step, so no LOGOUT.
        client.closeNow();
        progress.finish();
        write(streams.err, QStringLiteral("quarvel-cli: out of memory: the run stopped\n"));
        failure = Outcome::StoppedByError;
    }
    progress.finish();
    if (result.destinationMissing) {
        client.disconnect();
        writeReportFile(options, streams, result.report);   // exits 4 whether or not it is written
        return Outcome::DestinationMissing;
    }
    for (const download::MailboxReport& mailbox : result.report.mailboxes)
        for (const QString& line :
             download::messageFailureLines(mailbox, [](const QString& text) { return printable(text); }))
            write(streams.err, line + QLatin1Char('\n'));
    bool notOpened = false;
    for (const download::MailboxReport& mailbox : result.report.mailboxes) {
        if (mailbox.opened())
            continue;
        notOpened = true;
        write(streams.err,
              (mailbox.refused ? QStringLiteral("Mailbox not downloaded (the server refused to select it): ")
                               : QStringLiteral("Mailbox not downloaded (it cannot be selected): ")) +
                  printable(mailbox.name) + QLatin1Char('\n'));
    }
    if (result.stopped)
        write(streams.err, QStringLiteral("Interrupted: the run stopped between messages.\n"));
    for (const download::MailboxReport& mailbox : result.report.mailboxes)
        write(streams.out, download::mailboxReportLine(mailbox) + QLatin1Char('\n'));
    if (result.report.bytesNotFetched > 0)
        write(streams.out, download::savedBytesLine(result.report) + QLatin1Char('\n'));
    if (!writeReportFile(options, streams, result.report) && !failure)
        failure = Outcome::ReportNotWritten;
    write(streams.out,
          QStringLiteral("Total Downloaded EML Files: ") + QString::number(result.filesWritten) + QLatin1Char('\n'));
    if (result.notDownloaded > 0)
        write(streams.out,
              QStringLiteral("Not downloaded: ") + QString::number(result.notDownloaded) + QLatin1Char('\n'));
    if (result.report.reconnects > 0)
        write(streams.out,
              QStringLiteral("Reconnected: ") + QString::number(result.report.reconnects) + QLatin1Char('\n'));
    client.disconnect();
    if (failure)
        return *failure;
    if (result.stopped)
        return Outcome::StoppedBySignal;
    if (notOpened)
        return Outcome::RefusedMailbox;
    return result.notDownloaded > 0 ? Outcome::NotDownloaded : Outcome::Done;
}

Outcome verify(imap::ImapClient& client, const Job& job, const CliOptions& options, Streams& streams,
               const Surroundings& surroundings) {
    const std::optional<QStringList> asked = signInAndChoose(client, job, options, streams, surroundings);
    if (!asked)
        return Outcome::RefusedList;
    download::ImapMessageSource source(client);
    source.reconnectWith = reconnectWith(client, job, options, surroundings);
    download::Reconnector reconnector(source, {[&] { return job.reconnectAttempts; }, reconnectWait(surroundings),
                                               [&](const QString& text) {
                                                   if (!options.quiet)
                                                       write(streams.err, text + QLatin1Char('\n'));
                                               },
                                               [&] { return surroundings.stop && surroundings.stop->load(); }});
    bool complete = false;
    try {
        complete = download::verifyMailboxes(
            source, indexAccount(job), *asked, job.destination, stopPump(surroundings),
            [&](const download::VerifiedMailbox& checked) {
                write(streams.out, download::verifyLine(checked) + QLatin1Char('\n'));
            },
            &reconnector);
    } catch (const platform::Error& e) {
        if (e.kind == platform::ErrorKind::General)
            client.disconnect();   // a folder that is not ours: the session itself is sound
        throw;
    }
    client.disconnect();
    return complete ? Outcome::Done : Outcome::Incomplete;
}

// discover: the settings found for the address and where from, one "Name: value" a line.
Outcome discover(const CliOptions& options, Streams& streams, const Surroundings& surroundings) {
    const QString address = options.email->trimmed();
    discovery::FoundSettings settings;
    QString source;
    if (app::hasBuiltInPreset(address)) {
        const app::AccountGuess guess = app::GuessServerSettings(address);
        settings.server = guess.Server.value_or(QString());
        settings.port = guess.Port;
        settings.tls = app::tlsChoiceAt(guess.TlsIndex).mode;
        settings.browserSignIn = app::defaultSignIn(address) == app::SignInMethod::Browser;
        settings.username = guess.Username;
        source = QStringLiteral("Built-in settings for this provider");
    } else if (discovery::shouldDiscover(address)) {
        const discovery::Outcome found = lookUp(address, settingsFileFor(options, surroundings), surroundings);
        if (!found.settings) {
            write(streams.err, printable(discovery::statusText(found)) + QLatin1Char('\n'));
            return found.cancelled ? Outcome::StoppedBySignal : Outcome::NothingFound;
        }
        settings = *found.settings;
        source = discovery::statusText(found);
    } else {
        usage(QStringLiteral("not an address with a domain to look up: %1").arg(address));
    }
    // A file or a DNS answer wrote these: shown escaped, like anything from outside.
    write(streams.out, QStringLiteral("Server: %1\nPort: %2\nTLS: %3\nSign-in: %4\nUsername: %5\nSource: %6\n")
                           .arg(printable(settings.server))
                           .arg(settings.port)
                           .arg(app::tlsCaption(settings.tls),
                                app::signInCaption(settings.browserSignIn ? app::SignInMethod::Browser
                                                                          : app::SignInMethod::Password),
                                printable(settings.username), source));
    return Outcome::Done;
}

// Every error's outcome, said on standard error. `client` is null before there is one.
Outcome failed(const platform::Error& e, Streams& streams, const QString& email, const imap::ImapClient* client) {
    switch (e.kind) {
        case platform::ErrorKind::Usage:
            write(streams.err, QStringLiteral("quarvel-cli: ") + e.userText + QLatin1Char('\n') +
                                   QStringLiteral("Try 'quarvel-cli --help' for more information.\n"));
            return Outcome::Usage;
        case platform::ErrorKind::SignInAgain:
            write(streams.err, e.userText + QLatin1Char('\n'));
            return Outcome::SignInAgain;
        case platform::ErrorKind::Interrupted:
            write(streams.err, QStringLiteral("quarvel-cli: ") + e.userText + QLatin1Char('\n'));
            return Outcome::StoppedBySignal;
        case platform::ErrorKind::Connect:
            // The error window's lines, without the window's two leading blank ones.
            write(streams.err, terminalText(connection::ConnectErrorLines(e.userText, email)) + QLatin1Char('\n'));
            if (const auto* failure = client ? &client->certificateFailure() : nullptr; failure && *failure)
                write(streams.err, QStringLiteral("To trust this certificate: --trust-fingerprint %1\n")
                                       .arg(imap::fingerprintText((*failure)->certificate.sha256)));
            return Outcome::ConnectFailure;
        case platform::ErrorKind::General:
            write(streams.err, QStringLiteral("quarvel-cli: ") + terminalText(e.userText) + QLatin1Char('\n'));
            return Outcome::StoppedByError;
    }
    return Outcome::StoppedByError;   // not reached: every kind has its case above
}

Outcome runCommand(const QStringList& arguments, Streams& streams, const Surroundings& surroundings) {
    QString email;
    std::optional<imap::ImapClient> client;
    try {
        const CliOptions options = parseArguments(arguments);
        if (options.command == Command::Help) {
            write(streams.out, usageText());
            return Outcome::Done;
        }
        if (options.command == Command::Version) {
            const platform::TAppIdentity identity = platform::LoadAppIdentity(surroundings.executable);
            write(streams.out, identity.ProductName + QLatin1Char(' ') + identity.AppVersion + QLatin1Char('\n'));
            return Outcome::Done;
        }
        if (options.command == Command::Discover)
            return discover(options, streams, surroundings);
        const Job job = resolve(options, surroundings, streams);
        email = job.email;
        client.emplace(stopPump(surroundings), surroundings.transports);
        client->setTimeouts(imap::kConnectTimeoutMs, imap::kReadTimeoutMs);
        client->onAlert = [&streams](const QString& text) {
            write(streams.err, QStringLiteral("Server alert: ") + terminalText(text) + QLatin1Char('\n'));
        };
        if (!job.caFile.isEmpty())
            client->setExtraCaFile(job.caFile);
        // The pins the window saved for each host and port, and this run's own for its server.
        client->setTrustedCertificates([&options, &job](const QString& host, quint16 port) {
            QList<QByteArray> pins = options.trustedFingerprints;
            if (!job.settingsPath.isEmpty())
                if (const std::optional<QByteArray> pin =
                        app::readCertificatePin(app::TSettingsIni(job.settingsPath), host, port))
                    pins << *pin;
            return pins;
        });
        switch (options.command) {
            case Command::Login:
                return login(*client, job, streams, surroundings);
            case Command::List:
                return list(*client, job, options, streams, surroundings);
            case Command::Verify:
                return verify(*client, job, options, streams, surroundings);
            default:
                return download(*client, job, options, streams, surroundings);
        }
    } catch (const std::bad_alloc&) {
        write(streams.err, QStringLiteral("quarvel-cli: out of memory\n"));
        return Outcome::StoppedByError;
    } catch (const platform::Error& e) {
        return failed(e, streams, email, client ? &*client : nullptr);
    }
}

}   // namespace

int run(const QStringList& arguments, Streams& streams, const Surroundings& surroundings) {
    return exitStatus(runCommand(arguments, streams, surroundings));
}

}   // namespace cli

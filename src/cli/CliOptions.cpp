#include "cli/CliOptions.h"

#include "app/Choices.h"
#include "app/StoredAccount.h"
#include "download/MessageFileNaming.h"
#include "imap/CertificateInfo.h"
#include "platform/Error.h"

namespace cli {
namespace {

[[noreturn]] void usage(const QString& reason) {
    throw platform::Error(platform::ErrorKind::Usage, reason);
}

int parseWhole(const QString& text, const QString& what, int min, int max) {
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < min || value > max)
        usage(QStringLiteral("%1 must be a whole number from %2 to %3: %4").arg(what).arg(min).arg(max).arg(text));
    return int(value);
}

// What a refusal lists: "none, implicit, explicit, require".
template <typename Row, std::size_t N>
QString wordList(const Row (&rows)[N], QLatin1String Row::*word) {
    QStringList words;
    for (const Row& row : rows)
        words << row.*word;
    return words.join(QLatin1String(", "));
}

}   // namespace

std::optional<QString> tlsModeText(const QString& word) {
    if (const auto mode = app::tlsModeFromCliWord(word))
        return app::tlsCaption(*mode);
    if (app::tlsModeFromCaption(word))
        return word;
    return std::nullopt;
}

std::optional<QString> sslMethodText(const QString& word) {
    return app::sslMethodFromCaption(word) ? std::optional<QString>(word) : std::nullopt;
}

std::optional<QString> styleCaption(const QString& word) {
    return download::styleFromCaption(word) ? std::optional<QString>(word) : std::nullopt;
}

CliOptions parseArguments(const QStringList& arguments) {
    CliOptions options;
    // --help and --version answer whatever else the line holds.
    for (const QString& arg : arguments) {
        if (arg == QLatin1String("--"))
            break;
        if (arg == QLatin1String("--help") || arg == QLatin1String("--version")) {
            options.command = arg == QLatin1String("--help") ? Command::Help : Command::Version;
            return options;
        }
    }
    bool haveCommand = false;
    bool onlyPositional = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (onlyPositional || !arg.startsWith(QLatin1String("--")) || arg == QLatin1String("-")) {
            if (!haveCommand) {
                if (arg == QLatin1String("list"))
                    options.command = Command::List;
                else if (arg == QLatin1String("download"))
                    options.command = Command::Download;
                else if (arg == QLatin1String("login"))
                    options.command = Command::Login;
                else if (arg == QLatin1String("verify"))
                    options.command = Command::Verify;
                else if (arg == QLatin1String("discover"))
                    options.command = Command::Discover;
                else
                    usage(QStringLiteral("unknown command: %1").arg(arg));
                haveCommand = true;
            } else if (options.command == Command::Download || options.command == Command::Verify) {
                options.mailboxes << arg;
            } else if (options.command == Command::Discover && !options.email) {
                options.email = arg;
            } else {
                usage(QStringLiteral("%1 takes no mailbox names: %2")
                          .arg(options.command == Command::List       ? QStringLiteral("list")
                               : options.command == Command::Discover ? QStringLiteral("discover")
                                                                      : QStringLiteral("login"),
                               arg));
            }
            continue;
        }
        if (arg == QLatin1String("--")) {
            onlyPositional = true;
            continue;
        }
        // "--name=value" and "--name value" alike.
        QString name = arg, inlineValue;
        bool hasInline = false;
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0) {
            name = arg.left(eq);
            inlineValue = arg.mid(eq + 1);
            hasInline = true;
        }
        auto value = [&]() -> QString {
            if (hasInline)
                return inlineValue;
            if (i + 1 >= arguments.size())
                usage(QStringLiteral("option %1 needs a value").arg(name));
            return arguments[++i];
        };
        auto noValue = [&] {
            if (hasInline)
                usage(QStringLiteral("option %1 takes no value").arg(name));
        };
        auto flag = [&](bool& into) {
            noValue();
            into = true;
        };
        // One of a pair of opposite flags; giving both is a mistake, not "the last wins".
        auto either = [&](std::optional<bool>& into, bool on, const char* pair) {
            noValue();
            if (into && *into != on)
                usage(QStringLiteral("%1 exclude each other").arg(QLatin1String(pair)));
            into = on;
        };
        if (name == QLatin1String("--email")) {
            options.email = value();
        } else if (name == QLatin1String("--server")) {
            options.server = value();
        } else if (name == QLatin1String("--port")) {
            options.port = parseWhole(value(), QStringLiteral("--port"), 1, 65535);
        } else if (name == QLatin1String("--user")) {
            options.user = value();
        } else if (name == QLatin1String("--tls")) {
            const QString v = value();
            options.tls = tlsModeText(v);
            if (!options.tls)
                usage(QStringLiteral("unknown TLS mode: %1 (%2)")
                          .arg(v, wordList(app::kTlsChoices, &app::TlsChoice::cliWord)));
        } else if (name == QLatin1String("--ssl")) {
            const QString v = value();
            options.ssl = sslMethodText(v);
            if (!options.ssl)
                usage(QStringLiteral("unknown SSL method: %1 (%2)")
                          .arg(v, wordList(app::kSslChoices, &app::SslChoice::caption)));
        } else if (name == QLatin1String("--password-file")) {
            options.passwordFile = value();
        } else if (name == QLatin1String("--password-stdin")) {
            flag(options.passwordStdin);
        } else if (name == QLatin1String("--ca-file")) {
            options.caFile = value();
        } else if (name == QLatin1String("--trust-fingerprint")) {
            const QString v = value();
            const std::optional<QByteArray> sha = imap::parseFingerprint(v);
            if (!sha)
                usage(QStringLiteral("not a SHA-256 fingerprint: %1 (64 hex digits, as openssl x509 -fingerprint "
                                     "-sha256 prints them)")
                          .arg(v));
            options.trustedFingerprints << *sha;
        } else if (name == QLatin1String("--auth")) {
            const QString v = value();
            if (v != QLatin1String("password") && v != QLatin1String("oauth2"))
                usage(QStringLiteral("unknown sign-in: %1 (password, oauth2)").arg(v));
            options.oauth2 = v == QLatin1String("oauth2");
        } else if (name == QLatin1String("--settings")) {
            options.settingsFile = value();
        } else if (name == QLatin1String("--no-settings")) {
            flag(options.noSettings);
        } else if (name == QLatin1String("--dest")) {
            options.dest = value();
        } else if (name == QLatin1String("--all")) {
            flag(options.all);
        } else if (name == QLatin1String("--range")) {
            const QString v = value();
            const QStringList parts = v.split(QLatin1Char(':'));
            if (parts.size() != 2)
                usage(QStringLiteral("--range takes START:STOP: %1").arg(v));
            options.range =
                std::make_pair(parseWhole(parts[0], QStringLiteral("START"), app::kRangeMin, app::kRangeMax),
                               parseWhole(parts[1], QStringLiteral("STOP"), app::kRangeMin, app::kRangeMax));
        } else if (name == QLatin1String("--style")) {
            const QString v = value();
            options.style = styleCaption(v);
            if (!options.style)
                usage(QStringLiteral("unknown file-name style: %1").arg(v));
        } else if (name == QLatin1String("--quiet")) {
            flag(options.quiet);
        } else if (name == QLatin1String("--leave-unread") || name == QLatin1String("--mark-read")) {
            either(options.leaveUnread, name == QLatin1String("--leave-unread"), "--leave-unread and --mark-read");
        } else if (name == QLatin1String("--new-only") || name == QLatin1String("--no-new-only")) {
            either(options.newOnly, name == QLatin1String("--new-only"), "--new-only and --no-new-only");
        } else if (name == QLatin1String("--report")) {
            options.reportFile = value();
        } else if (name == QLatin1String("--one-at-a-time")) {
            flag(options.oneAtATime);
        } else {
            usage(QStringLiteral("unknown option: %1").arg(name));
        }
    }
    if (!haveCommand)
        usage(QStringLiteral("no command given (list, download, verify, login or discover)"));
    if (options.command == Command::Discover && !options.email)
        usage(QStringLiteral("discover needs an address: quarvel-cli discover ADDRESS"));
    if (options.passwordFile && options.passwordStdin)
        usage(QStringLiteral("--password-file and --password-stdin exclude each other"));
    if (options.settingsFile && options.noSettings)
        usage(QStringLiteral("--settings and --no-settings exclude each other"));
    const bool downloadOnly =
        options.range || options.style || options.leaveUnread || options.newOnly || options.reportFile;
    if (options.command == Command::List || options.command == Command::Login || options.command == Command::Discover) {
        if (options.all || options.dest || downloadOnly)
            usage(QStringLiteral("--all, --dest and the download options belong to download and verify"));
        if (options.command == Command::Login && (options.passwordFile || options.passwordStdin || options.oauth2))
            usage(QStringLiteral("login signs in through the browser: no password or --auth options"));
    } else {
        if (options.command == Command::Verify && downloadOnly)
            usage(
                QStringLiteral("verify takes no --range, --style, --leave-unread, --mark-read, --new-only, "
                               "--no-new-only or --report: it downloads nothing"));
        if (options.all && !options.mailboxes.isEmpty())
            usage(QStringLiteral("give --all or mailbox names, not both"));
        if (!options.all && options.mailboxes.isEmpty())
            usage(options.command == Command::Verify
                      ? QStringLiteral("nothing to verify: give --all or mailbox names")
                      : QStringLiteral("nothing to download: give --all or mailbox names"));
    }
    return options;
}

QString usageText() {
    return QString::fromUtf8(R"usage(NAME
    quarvel-cli - copy the messages of IMAP mailboxes into .eml files

SYNOPSIS
    quarvel-cli list     [OPTIONS]
    quarvel-cli download [OPTIONS] (--all | MAILBOX ...)
    quarvel-cli login    [OPTIONS]
    quarvel-cli verify   [OPTIONS] (--all | MAILBOX ...)
    quarvel-cli discover [OPTIONS] ADDRESS

DESCRIPTION
    list prints every mailbox of the account with its message count ("-" when the
    server refuses to select it). download writes one .eml file per message, exactly
    as the server sent it, into one folder per mailbox below the destination; an
    existing file is never replaced (a " (2)" copy is added instead).

    verify compares the destination with the server without downloading anything:
    for each mailbox it prints the UIDs of the messages on the server that have no
    file there (missing from the folder's index of downloaded messages, or deleted).

    login signs in through the web browser (OAuth2) and keeps the grant, protected, in
    a token file only you can read (~/.config/ZELMARK/Quarvel/tokens.ini); list and
    download then sign in with --auth oauth2 without a browser, for example from cron.
    It prints the address to open, and opens it itself when a desktop is there. The
    provider's client id and addresses come from the settings file (OAuthClientId,
    OAuthClientSecret, OAuthAuthorizeUrl, OAuthTokenUrl, OAuthScope).

    discover prints the server settings found for ADDRESS and where they came from:
    the built-in presets, the provider's autoconfig file (https://autoconfig.DOMAIN/
    and https://DOMAIN/.well-known/), the public ISP database at
    autoconfig.thunderbird.net (unless the settings file says PublicSettingsLookup=OFF),
    DNS SRV records (_imaps._tcp, _imap._tcp) and the domain's MX records. Plain HTTP
    is never used. --email without --server looks the settings up the same way.

    Defaults come from the window program's settings file, so an account set up in
    the window downloads with "quarvel-cli download --all". The settings file is
    never written.

CONNECTION OPTIONS
    --email ADDRESS       fill server, port, TLS, SSL and user name from the address
                          (a preset, else looked up as discover does)
    --server HOST         IMAP server
    --port N              server port (default 993)
    --user NAME           sign-in name
    --tls MODE            none, implicit (default), explicit (STARTTLS when offered),
                          require (STARTTLS or fail)
    --ssl METHOD          SSLv2, SSLv23 (default), SSLv3, TLSv1, TLSv1_1, TLSv1_2
    --password-file FILE  read the password from the first line of FILE
    --password-stdin      read the password from the first line of standard input
                          (otherwise: $QUARVEL_PASSWORD, else the window's saved one)
    --ca-file FILE        also trust the PEM CA certificates in FILE
    --one-at-a-time       send each command after the previous answer, for servers that
                          mishandle several in flight (as "Fetch one message at a time")
    --trust-fingerprint SHA256
                          also accept the server certificate with this SHA-256
                          fingerprint (64 hex digits, with or without colons, as
                          "openssl x509 -fingerprint -sha256" prints it); repeatable
    --auth METHOD         password (default) or oauth2 (the token "login" stored)
    --settings FILE       take the defaults from this settings file
    --no-settings         read no settings file
    An explicit option wins over --email presets, which win over the settings file.

DOWNLOAD OPTIONS
    --dest DIR            destination folder (default: the settings' Directory, else
                          the desktop folder)
    --all                 every mailbox; or name mailboxes exactly as list prints them
    --range START:STOP    only these message numbers (START > STOP walks downward)
    --style STYLE         "ID.eml" (default), "Subject.eml", "Datetime.eml",
                          "ID Datetime Subject.eml", "ID Subject.eml", "ID Datetime.eml"
    --leave-unread        open mailboxes read-only and fetch with BODY.PEEK[], so no
                          flag changes on the server (default, as "Leave messages unread")
    --mark-read           fetch as RFC822, which marks the messages read on the server
    --new-only            skip messages already downloaded into the folder (kept in a
                          hidden index there); a file deleted since is fetched again
    --no-new-only         download every message again (default, as the window's
                          "Skip messages already downloaded" unticked)
    --report FILE         write what each mailbox holds on the server, what was
                          written, skipped and not downloaded, as JSON
    --quiet               no progress on standard error (on a terminal: one live line)

OTHER
    --help                this text
    --version             program name and version

EXIT STATUS
    0  everything asked for was downloaded (verify: every message has its file)
    1  the run finished, but messages or mailboxes were not downloaded, or the
       server refused to list the mailboxes, or SIGINT/SIGTERM stopped it (a
       second signal ends it at once); verify: some are missing; discover:
       no settings were found
    2  usage error
    3  connecting or signing in failed ("Sign in again: quarvel-cli login" when the
       stored OAuth2 grant is refused)
    4  the run stopped on an error (destination missing, a file that cannot be written)

EXAMPLE
    Every night at 02:30, with the password in a file only you can read:
        30 2 * * * quarvel-cli download --all --new-only --email ann@example.com \
                   --password-file ~/.quarvel-pass --dest ~/mail-backup --quiet
)usage");
}

}   // namespace cli

#include "cli/CliOptions.h"

#include "app/Choices.h"
#include "app/StoredAccount.h"
#include "download/MessageFileNaming.h"
#include "imap/CertificateInfo.h"
#include "platform/Error.h"

namespace cli {
namespace {

// Never returns, so callers can test a value, call this, and then dereference the value without an
// else branch.
[[noreturn]] void usage(const QString& reason) {
    throw platform::Error(platform::ErrorKind::Usage, reason);
}

// Both bounds are inclusive. The text is read as 64 bits and checked before narrowing, so
// 4294967297 is refused for --port instead of wrapping round to 1. Empty text fails the conversion
// and is refused too.
int parseWhole(const QString& text, const QString& what, int min, int max) {
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    // The user's text is filled in last: each arg() replaces the lowest placeholder left, so a
    // "%1" typed by the user is not taken for one.
    if (!ok || value < min || value > max)
        usage(QStringLiteral("%1 must be a whole number from %2 to %3: %4").arg(what).arg(min).arg(max).arg(text));
    return int(value);
}

// What a refusal lists: "none, implicit, explicit, require".
template <typename Row, std::size_t N>
QString wordList(const Row (&rows)[N], QLatin1String Row::*word) {
    // The member pointer picks the column, so one function serves both the TLS table's
    // command-line words and the SSL table's captions, and a refusal lists exactly what the table
    // holds.
    QStringList words;
    for (const Row& row : rows)
        words << row.*word;
    return words.join(QLatin1String(", "));
}

}   // namespace

// Accepts either the command-line word or the caption itself, and gives the caption in both cases.
// parseArguments relies on that when it turns the stored text back into a mode for the --auth
// oauth2 check. An unknown word gives nullopt, and the caller words the error.
std::optional<QString> tlsModeText(const QString& word) {
    if (const auto mode = app::tlsModeFromCliWord(word))
        return app::tlsCaption(*mode);
    if (app::tlsModeFromCaption(word))
        return word;
    return std::nullopt;
}

// Here the command-line word is the caption, so the lookup only validates and the word is passed
// on as typed.
std::optional<QString> sslMethodText(const QString& word) {
    return app::sslMethodFromCaption(word) ? std::optional<QString>(word) : std::nullopt;
}

// Validates like sslMethodText: a known caption comes back unchanged, anything else as nullopt.
std::optional<QString> styleCaption(const QString& word) {
    return download::styleFromCaption(word) ? std::optional<QString>(word) : std::nullopt;
}

namespace {

constexpr unsigned bit(Command command) {
    return 1u << unsigned(command);
}
constexpr unsigned kSignsIn = bit(Command::List) | bit(Command::Download) | bit(Command::Verify);
// Those that connect to the IMAP server: discover only looks settings up.
constexpr unsigned kConnects = kSignsIn | bit(Command::Login);
constexpr unsigned kEveryCommand = kConnects | bit(Command::Discover);
constexpr unsigned kMailboxCommands = bit(Command::Download) | bit(Command::Verify);

struct CommandWord {
    const char* word;
    Command command;
};
// The order shows in the message for a missing command: "list, download, verify, login or
// discover".
const CommandWord kCommands[] = {{"list", Command::List},
                                 {"download", Command::Download},
                                 {"verify", Command::Verify},
                                 {"login", Command::Login},
                                 {"discover", Command::Discover}};

// Decides only the heading under which --help prints an option; which commands accept it is up to
// the mask in Option::commands.
enum class Section { Connection, Download, Other };

// One option: how it is parsed, which commands take it and what --help says of it.
struct Option {
    const char* name;    // "--port"
    // Also steers the parser: non-null means the option consumes the next argument unless the
    // value came after "=", null means that an "=" is refused.
    const char* value;   // what --help calls its value ("N"); null for a switch
    Section section;
    // Zero for --help and --version, which never reach the check against the command.
    unsigned commands;                                        // bits of the commands that take it
    const char* help;                                         // lines broken with '\n'
    // A plain function pointer, so the lambdas in the table cannot capture anything; they get all
    // they need as parameters and report a bad value by throwing through usage().
    void (*set)(CliOptions& options, const QString& value);   // null: answered before parsing
};

// One of a pair of opposite switches; giving both is a mistake, not "the last wins".
template <typename T>
void either(std::optional<T>& into, T value, const char* pair) {
    // Repeating the same choice is accepted: --retries 0 with --no-retries stores 0 twice, while
    // --retries 3 with --no-retries throws. The target must be an optional, because empty is what
    // tells "not given" from an explicit false or 0.
    if (into && *into != value)
        usage(QStringLiteral("%1 exclude each other").arg(QLatin1String(pair)));
    into = value;
}

// In the order --help shows them.
const Option kOptions[] = {
    {"--email", "ADDRESS", Section::Connection, kEveryCommand,
     "fill server, port, TLS, SSL and user name from the address\n(a preset, else looked up as discover does)",
     [](CliOptions& o, const QString& v) { o.email = v; }},
    {"--server", "HOST", Section::Connection, kConnects, "IMAP server",
     [](CliOptions& o, const QString& v) { o.server = v; }},
    {"--port", "N", Section::Connection, kConnects, "server port (default 993)",
     [](CliOptions& o, const QString& v) { o.port = parseWhole(v, QStringLiteral("--port"), 1, 65535); }},
    {"--user", "NAME", Section::Connection, kConnects, "sign-in name",
     [](CliOptions& o, const QString& v) { o.user = v; }},
    {"--tls", "MODE", Section::Connection, kConnects,
     "none, implicit (default), explicit (STARTTLS when offered),\nrequire (STARTTLS or fail)",
     [](CliOptions& o, const QString& v) {
         o.tls = tlsModeText(v);
         if (!o.tls)
             usage(QStringLiteral("unknown TLS mode: %1 (%2)")
                       .arg(v, wordList(app::kTlsChoices, &app::TlsChoice::cliWord)));
     }},
    {"--ssl", "METHOD", Section::Connection, kConnects, "SSLv2, SSLv23 (default), SSLv3, TLSv1, TLSv1_1, TLSv1_2",
     [](CliOptions& o, const QString& v) {
         o.ssl = sslMethodText(v);
         if (!o.ssl)
             usage(QStringLiteral("unknown SSL method: %1 (%2)")
                       .arg(v, wordList(app::kSslChoices, &app::SslChoice::caption)));
     }},
    {"--password-file", "FILE", Section::Connection, kSignsIn, "read the password from the first line of FILE",
     [](CliOptions& o, const QString& v) { o.passwordFile = v; }},
    {"--password-stdin", nullptr, Section::Connection, kSignsIn,
     "read the password from the first line of standard input\n"
     "(otherwise: $QUARVEL_PASSWORD, else the window's saved one)",
     [](CliOptions& o, const QString&) { o.passwordStdin = true; }},
    {"--ca-file", "FILE", Section::Connection, kConnects, "also trust the PEM CA certificates in FILE",
     [](CliOptions& o, const QString& v) { o.caFile = v; }},
    {"--one-at-a-time", nullptr, Section::Connection, kConnects,
     "send each command after the previous answer, for servers that\n"
     "mishandle several in flight (as \"Fetch one message at a time\")",
     [](CliOptions& o, const QString&) { o.oneAtATime = true; }},
    {"--retries", "N", Section::Connection, kMailboxCommands,
     "when the connection drops, connect again and carry on by\n"
     "UID, at most N times in a row, waiting 1, 2, 4, 8, 16 s\n"
     "(default 5, as \"Reconnect when the connection drops\";\n"
     "0: the run gives up there)",
     [](CliOptions& o, const QString& v) {
         either(o.retries, parseWhole(v, QStringLiteral("--retries"), 0, 100), "--retries and --no-retries");
     }},
    {"--no-retries", nullptr, Section::Connection, kMailboxCommands, "the same as --retries 0",
     [](CliOptions& o, const QString&) { either(o.retries, 0, "--retries and --no-retries"); }},
    {"--trust-fingerprint", "SHA256", Section::Connection, kConnects,
     "also accept the server certificate with this SHA-256\n"
     "fingerprint (64 hex digits, with or without colons, as\n"
     "\"openssl x509 -fingerprint -sha256\" prints it); repeatable",
     [](CliOptions& o, const QString& v) {
         const std::optional<QByteArray> sha = imap::parseFingerprint(v);
         if (!sha)
             usage(QStringLiteral("not a SHA-256 fingerprint: %1 (64 hex digits, as openssl x509 -fingerprint "
                                  "-sha256 prints them)")
                       .arg(v));
         o.trustedFingerprints << *sha;
     }},
    {"--auth", "METHOD", Section::Connection, kSignsIn, "password (default) or oauth2 (the token \"login\" stored)",
     [](CliOptions& o, const QString& v) {
         if (v != QLatin1String("password") && v != QLatin1String("oauth2"))
             usage(QStringLiteral("unknown sign-in: %1 (password, oauth2)").arg(v));
         o.oauth2 = v == QLatin1String("oauth2");
     }},
    {"--settings", "FILE", Section::Connection, kEveryCommand, "take the defaults from this settings file",
     [](CliOptions& o, const QString& v) { o.settingsFile = v; }},
    {"--no-settings", nullptr, Section::Connection, kEveryCommand, "read no settings file",
     [](CliOptions& o, const QString&) { o.noSettings = true; }},

    {"--dest", "DIR", Section::Download, kMailboxCommands,
     "destination folder (default: the settings' Directory, else\nthe desktop folder)",
     [](CliOptions& o, const QString& v) { o.dest = v; }},
    {"--all", nullptr, Section::Download, kMailboxCommands,
     "every mailbox; or name mailboxes exactly as list prints them",
     [](CliOptions& o, const QString&) { o.all = true; }},
    {"--range", "START:STOP", Section::Download, bit(Command::Download),
     "only these message numbers (START > STOP walks downward)",
     [](CliOptions& o, const QString& v) {
         // Empty parts are kept by split: "5:" yields "5" and "", passes the count below and is
         // then refused by parseWhole as a bad STOP. "5" and "1:2:3" fail the count.
         const QStringList parts = v.split(QLatin1Char(':'));
         if (parts.size() != 2)
             usage(QStringLiteral("--range takes START:STOP: %1").arg(v));
         // Each end is checked by itself and the order is kept, so 10:1 is stored as (10, 1), the
         // downward walk the help describes.
         o.range = std::make_pair(parseWhole(parts[0], QStringLiteral("START"), app::kRangeMin, app::kRangeMax),
                                  parseWhole(parts[1], QStringLiteral("STOP"), app::kRangeMin, app::kRangeMax));
     }},
    {"--style", "STYLE", Section::Download, bit(Command::Download),
     "\"ID.eml\" (default), \"Subject.eml\", \"Datetime.eml\",\n"
     "\"ID Datetime Subject.eml\", \"ID Subject.eml\", \"ID Datetime.eml\"",
     [](CliOptions& o, const QString& v) {
         // Captions with spaces, such as "ID Subject.eml", must arrive as one argument, so they
         // need quoting in a shell.
         o.style = styleCaption(v);
         if (!o.style)
             usage(QStringLiteral("unknown file-name style: %1").arg(v));
     }},
    {"--leave-unread", nullptr, Section::Download, bit(Command::Download),
     "open mailboxes read-only and fetch with BODY.PEEK[], so no\n"
     "flag changes on the server (default, as \"Leave messages unread\")",
     [](CliOptions& o, const QString&) { either(o.leaveUnread, true, "--leave-unread and --mark-read"); }},
    {"--mark-read", nullptr, Section::Download, bit(Command::Download),
     "fetch as RFC822, which marks the messages read on the server",
     [](CliOptions& o, const QString&) { either(o.leaveUnread, false, "--leave-unread and --mark-read"); }},
    {"--new-only", nullptr, Section::Download, bit(Command::Download),
     "skip messages already downloaded into the folder (kept in a\n"
     "hidden index there); a file deleted since is fetched again",
     [](CliOptions& o, const QString&) { either(o.skipDownloaded, true, "--new-only and --no-new-only"); }},
    {"--no-new-only", nullptr, Section::Download, bit(Command::Download),
     "download every message again (default, as the window's\n"
     "\"Skip messages already downloaded\" unticked)",
     [](CliOptions& o, const QString&) { either(o.skipDownloaded, false, "--new-only and --no-new-only"); }},
    {"--link-duplicates", nullptr, Section::Download, bit(Command::Download),
     "fetch a message the server shows in several mailboxes once\n"
     "(by its X-GM-MSGID or EMAILID); its other folders get a hard\n"
     "link to that file, or a copy where links fail (default, as\n"
     "\"Download each message once\")",
     [](CliOptions& o, const QString&) {
         either(o.linkDuplicates, true, "--link-duplicates and --no-link-duplicates");
     }},
    {"--no-link-duplicates", nullptr, Section::Download, bit(Command::Download),
     "fetch a message again for every mailbox that shows it",
     [](CliOptions& o, const QString&) {
         either(o.linkDuplicates, false, "--link-duplicates and --no-link-duplicates");
     }},
    {"--report", "FILE", Section::Download, bit(Command::Download),
     "write what each mailbox holds on the server, what was\n"
     "written, skipped and not downloaded and why, how the run\n"
     "ended and how many times it reconnected, as JSON",
     [](CliOptions& o, const QString& v) { o.reportFile = v; }},
    {"--quiet", nullptr, Section::Download, kEveryCommand,
     "no progress on standard error (on a terminal: one live line)",
     [](CliOptions& o, const QString&) { o.quiet = true; }},

    {"--help", nullptr, Section::Other, 0, "this text", nullptr},
    {"--version", nullptr, Section::Other, 0, "program name and version", nullptr},
};

// Matches whole names only; there are no abbreviations. The pointer refers to the static table and
// stays valid for the whole program, which is why parseArguments can keep a list of them.
const Option* findOption(const QString& name) {
    for (const Option& option : kOptions)
        if (name == QLatin1String(option.name))
            return &option;
    return nullptr;
}

// "a, b, c or d"
QString alternatives(const QStringList& words) {
    // Covers zero and one word, and keeps last() from being called on an empty list.
    if (words.size() < 2)
        return words.join(QString());
    return words.first(words.size() - 1).join(QLatin1String(", ")) + QLatin1String(" or ") + words.last();
}

// Why `command` does not take `option`.
QString refusal(Command command, const Option& option) {
    if (command == Command::Verify) {
        QStringList downloadOnly;
        for (const Option& o : kOptions)
            if ((o.commands & bit(Command::Download)) && !(o.commands & bit(Command::Verify)))
                downloadOnly << QLatin1String(o.name);
        return QStringLiteral("verify takes no %1: it downloads nothing").arg(alternatives(downloadOnly));
    }
    if (!(option.commands & bit(Command::List)))
        return QStringLiteral("--all, --dest and the download options belong to download and verify");
    if (command == Command::Discover)
        return QStringLiteral(
            "discover connects to no server: it takes the address, --settings, --no-settings "
            "and --quiet");
    return QStringLiteral("login signs in through the browser: no password or --auth options");
}

// Every option given must belong to the command; the download options are named first.
void checkBelongs(Command command, const QList<const Option*>& given) {
    // Holds the option to complain about. The first misfit is kept until one without the List bit
    // turns up, and that one then stays. For "login --auth oauth2 --all", --auth is found first
    // but --all replaces it, so the message speaks of the download options.
    const Option* refused = nullptr;
    for (const Option* option : given) {
        if (option->commands & bit(command))
            continue;
        if (!refused || ((refused->commands & bit(Command::List)) && !(option->commands & bit(Command::List))))
            refused = option;
    }
    if (refused)
        usage(refusal(command, *refused));
}

}   // namespace

// Expects the arguments without the program name, since the first word that is no option is taken
// as the command. Throws a usage error on any mistake.
CliOptions parseArguments(const QStringList& arguments) {
    CliOptions options;
    // --help and --version answer whatever else the line holds.
    for (const QString& arg : arguments) {
        // Words after "--" are names, so "download -- --help" asks for a mailbox called "--help".
        if (arg == QLatin1String("--"))
            break;
        if (arg == QLatin1String("--help") || arg == QLatin1String("--version")) {
            // Whichever of the two comes first wins. Returning here skips all later checks, so
            // even "bogus --help" is answered, with the other fields left at their defaults.
            options.command = arg == QLatin1String("--help") ? Command::Help : Command::Version;
            return options;
        }
    }
    const CommandWord* command = nullptr;
    QList<const Option*> given;
    bool onlyPositional = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // Only a double dash starts an option. A word like "-h" counts as positional and ends up
        // as the command, a mailbox name or an error.
        if (onlyPositional || !arg.startsWith(QLatin1String("--")) || arg == QLatin1String("-")) {
            if (!command) {
                // Options may come before the command: "--quiet download INBOX" is fine. Once the
                // command is known, the same words are ordinary names, so "download list" asks for
                // a mailbox called "list".
                for (const CommandWord& row : kCommands)
                    if (arg == QLatin1String(row.word))
                        command = &row;
                if (!command)
                    usage(QStringLiteral("unknown command: %1").arg(arg));
                options.command = command->command;
            } else if (bit(command->command) & kMailboxCommands) {
                options.mailboxes << arg;
            } else if (options.command == Command::Discover && !options.email) {
                // The address may be given bare or with --email. If --email came first, a bare
                // word is one too many and falls through to the refusal.
                options.email = arg;
            } else {
                usage(QStringLiteral("%1 takes no mailbox names: %2").arg(QLatin1String(command->word), arg));
            }
            continue;
        }
        // Only the first "--" is swallowed; a later one is caught by the positional branch above
        // and treated as a name.
        if (arg == QLatin1String("--")) {
            onlyPositional = true;
            continue;
        }
        // "--name=value" and "--name value" alike.
        QString name = arg, value;
        // Tells an empty value from a missing one: "--dest=" passes an empty string and must not
        // consume the next argument.
        bool hasInline = false;
        // Splits at the first "=", so "--password-file=a=b" gives the value "a=b".
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
            hasInline = true;
        }
        const Option* const option = findOption(name);
        // A null setter gets here with "--help=x", which the first scan does not match; testing it
        // prevents a call through a null pointer.
        if (!option || !option->set)
            usage(QStringLiteral("unknown option: %1").arg(name));
        if (option->value && !hasInline) {
            if (i + 1 >= arguments.size())
                usage(QStringLiteral("option %1 needs a value").arg(name));
            // The next argument is taken whatever it looks like, so "--user --quiet" makes
            // "--quiet" the user name. Advancing i keeps it from being parsed again.
            value = arguments[++i];
        } else if (!option->value && hasInline) {
            usage(QStringLiteral("option %1 takes no value").arg(name));
        }
        // Runs at once, although the command may not be known yet; that is why the option is also
        // remembered in "given" and matched with the command after the loop. A malformed value is
        // therefore reported before a misplaced option.
        option->set(options, value);
        given << option;
    }
    // From here on "command" is not null, which the messages further down rely on.
    if (!command) {
        QStringList words;
        for (const CommandWord& row : kCommands)
            words << QLatin1String(row.word);
        usage(QStringLiteral("no command given (%1)").arg(alternatives(words)));
    }
    // Has to wait for the end of the loop, as the address can come from either form and in any
    // position.
    if (options.command == Command::Discover && !options.email)
        usage(QStringLiteral("discover needs an address: quarvel-cli discover ADDRESS"));
    if (options.passwordFile && options.passwordStdin)
        usage(QStringLiteral("--password-file and --password-stdin exclude each other"));
    if (options.settingsFile && options.noSettings)
        usage(QStringLiteral("--settings and --no-settings exclude each other"));
    // Sees only a --tls given on the command line; without one, options.tls is empty and the test
    // passes. The stored caption is turned back into a mode so that both spellings of "none" are
    // caught.
    if (options.oauth2 && options.tls && app::tlsModeFromCaption(*options.tls) == imap::TlsMode::NoTls)
        usage(
            QStringLiteral("--auth oauth2 and --tls none exclude each other: a sign-in token is never sent "
                           "without TLS"));
    // Comes before the mailbox checks, so a misplaced option is named before a missing --all or
    // mailbox name.
    checkBelongs(options.command, given);
    // Exactly one of the two must be given: both would be ambiguous, and neither is refused rather
    // than read as "all".
    if (bit(options.command) & kMailboxCommands) {
        if (options.all && !options.mailboxes.isEmpty())
            usage(QStringLiteral("give --all or mailbox names, not both"));
        if (!options.all && options.mailboxes.isEmpty())
            usage(QStringLiteral("nothing to %1: give --all or mailbox names").arg(QLatin1String(command->word)));
    }
    return options;
}

namespace {

// An option's lines of --help: its help text beside it from column 27, below it when the
// name and value leave no room.
QString optionLines(Section section) {
    constexpr qsizetype kHelpColumn = 26;
    QString text;
    for (const Option& option : kOptions) {
        if (option.section != section)
            continue;
        QString head = QStringLiteral("    ") + QLatin1String(option.name);
        if (option.value)
            head += QLatin1Char(' ') + QLatin1String(option.value);
        // At least two spaces must separate the name from its help. "--no-link-duplicates" with
        // its indent is 24 characters and just fits; "--trust-fingerprint SHA256" comes to 30 and
        // gets a line of its own.
        if (head.size() > kHelpColumn - 2) {
            text += head + QLatin1Char('\n');
            head.clear();
        }
        // The head is printed with the first help line only. Clearing it makes leftJustified pad
        // an empty string, which indents the following lines by 26 spaces.
        for (const QString& line : QString::fromUtf8(option.help).split(QLatin1Char('\n'))) {
            text += head.leftJustified(kHelpColumn, QLatin1Char(' ')) + line + QLatin1Char('\n');
            head.clear();
        }
    }
    return text;
}

}   // namespace

// The option lists come from kOptions, but the synopsis, description and exit statuses are fixed
// prose and must be edited by hand when a command or its behaviour changes.
QString usageText() {
    // The named raw-string delimiter is needed: the text contains a closing bracket followed by a
    // quote, in the " (2)" example, which would end a plain raw string there.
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
)usage") + optionLines(Section::Connection) +
           QStringLiteral(
               "    An explicit option wins over --email presets, which win over the settings file.\n\n"
               "DOWNLOAD OPTIONS\n") +
           optionLines(Section::Download) + QStringLiteral("\nOTHER\n") + optionLines(Section::Other) +
           QString::fromUtf8(R"usage(
EXIT STATUS
    0  everything asked for was downloaded (verify: every message has its file)
    1  the run finished, but messages or mailboxes were not downloaded, or the
       server refused to list the mailboxes, or SIGINT/SIGTERM stopped it (a
       second signal ends it at once); verify: some are missing; discover:
       no settings were found
    2  usage error
    3  connecting or signing in failed ("Sign in again: quarvel-cli login" when the
       stored OAuth2 grant is refused)
    4  the run stopped on an error (destination missing, a file that cannot be written,
       memory ran out)

EXAMPLE
    Every night at 02:30, with the password in a file only you can read:
        30 2 * * * quarvel-cli download --all --new-only --email ann@example.com \
                   --password-file ~/.quarvel-pass --dest ~/mail-backup --quiet
)usage");
}

}   // namespace cli

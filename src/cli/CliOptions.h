#pragma once
// quarvel-cli's command line: what the user asked for, before any defaults are applied.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace cli {

enum class Command { List, Download, Verify, Login, Discover, Help, Version };

struct CliOptions {
    Command command = Command::Help;
    // Connection; unset means "take it from the presets, the settings file or the default".
    std::optional<QString> email, server, user, tls, ssl;   // discover: its ADDRESS is the email
    std::optional<int> port;
    std::optional<QString> passwordFile;
    bool passwordStdin = false;
    std::optional<QString> caFile;
    QList<QByteArray> trustedFingerprints;   // --trust-fingerprint, SHA-256, repeatable
    bool oauth2 = false;                     // --auth oauth2: the token stored by "login"
    std::optional<QString> settingsFile;
    bool noSettings = false;
    // Download.
    std::optional<QString> dest;
    bool all = false;
    QStringList mailboxes;
    std::optional<std::pair<int, int>> range;   // START:STOP, both app::kRangeMin..kRangeMax
    std::optional<QString> style;               // one of the six captions
    bool quiet = false;
    // Unset: the settings' LeaveUnread (default on) and SkipDownloaded (default off).
    std::optional<bool> leaveUnread;      // --leave-unread / --mark-read
    std::optional<bool> skipDownloaded;   // --new-only / --no-new-only
    // Unset: the settings' LinkDuplicates (default on).
    std::optional<bool> linkDuplicates;   // --link-duplicates / --no-link-duplicates
    std::optional<QString> reportFile;    // --report FILE
    // Reconnect attempts after a lost connection; unset: the settings' Reconnect (default on: 5).
    std::optional<int> retries;   // --retries N / --no-retries
    bool oneAtATime = false;      // one command at a time, each after the previous answer
};

// Throws platform::Error of kind Usage with a one-line reason.
CliOptions parseArguments(const QStringList& arguments);

// The TLS mode's list text for "none", "implicit", "explicit", "require" or the list texts
// themselves ("No TLS", ...); nothing for anything else.
std::optional<QString> tlsModeText(const QString& word);
// The SSL method's list text, matched exactly ("SSLv23"), else nothing.
std::optional<QString> sslMethodText(const QString& word);
// The file-name style caption ("ID Datetime Subject.eml"), matched exactly, else nothing.
std::optional<QString> styleCaption(const QString& word);

QString usageText();

}   // namespace cli

#pragma once
// The hidden index of a mailbox folder: which message of which account (by UIDVALIDITY and
// UID) went into which file, and what that file held. "Skip messages already downloaded"
// and verify read it; a run appends its lines once the files they name are on disk.
//
// One file per folder, ".quarvel-index", shared by every mailbox whose cleaned name leads
// there and by every account downloading into the same destination: each line carries the
// owner's key, derived from the server, port, user name and full mailbox name, so a line
// of one account or mailbox never vouches for another's message. Text form:
//
//     quarvel-index 2                                           (first line, informative)
//     A <key> <server> <port> <user> <mailbox> <check>           whose the key is
//     M <key> <uidvalidity> <uid> <size> <sha256> <file name> [<name>=<value>]... <check>
//     S <key> <uidvalidity> [<name>=<value>]... <check>          the mailbox as last seen
//
// key: 32 hex digits of SHA-256 over the owner's fields; server, user, mailbox and file
// name: their bytes (UTF-8, the file name as on disk), percent-encoded; sha256: 64 hex
// digits of the file's bytes; check: FNV-1a (32 bits, 8 hex digits) of everything before
// " <check>". The name=value fields leave room for what later versions record (the server's
// message id on M lines): unknown ones are passed over. An S line has uidnext= and
// messages= (and highestmodseq= where the server keeps it): the mailbox as it stood when a
// run had walked all of it and every message had its file; the last one counts.
//
// An M line vouches for its message only while the file it names has that size (skipping)
// and, where verified, that digest. Appends are single write() calls in O_APPEND mode, so
// a run killed at any point leaves at most one torn last line, which fails its check; a
// later line for the same UID wins. Lines of another UIDVALIDITY are old: the server
// renumbered, so they vouch for nothing.
//
// The older form's lines, "U <mailbox key> <uidvalidity> <uid> <file name> <check>", name
// no account, size or digest: they vouch for nothing. They stay in the file, as a hint of
// which file may already hold a UID's message; the run that fetches that message again
// keeps the file when its bytes are the message's (MailboxBackup) and writes the new line.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace download {

inline constexpr char kIndexFileName[] = ".quarvel-index";

// Whose mail: the account as the user signed in (server as typed, port, user name).
struct IndexAccount {
    QString server;
    int port = 0;
    QString user;
};

// "user@server:port", as verify names an account.
QString accountText(const QString& server, int port, const QString& user);

// What one M line says of its file.
struct IndexedFile {
    QByteArray name;   // on disk, in the folder
    quint64 size = 0;
    QByteArray sha256;   // 32 bytes
};

// A file of one account that an M line gives the server's message id for (the same message
// in every mailbox of the account): where it is and what it held.
struct IdentifiedFile {
    QByteArray idKey;   // "<name>=<id>", the field's name and the id as the server sent it
    QString path;       // folder/name
    quint64 size = 0;
    QByteArray sha256;   // 32 bytes
};

// The files of folder's index that belong to account and carry a message id, in the order
// of their lines; a missing, unreadable or damaged index gives none. Never throws.
std::vector<IdentifiedFile> identifiedFiles(const QString& folder, const IndexAccount& account);

// A mailbox as an S line records it, under the line's UIDVALIDITY: written when a run has
// walked the whole mailbox and every message of it has its file.
struct MailboxState {
    quint32 uidNext = 0;
    qint64 messages = 0;
    std::optional<quint64> highestModSeq;
    bool operator==(const MailboxState&) const = default;
};

// How closely hasFile() looks: the size (a stat), or the size and the digest (a read).
enum class FileCheck { Size, Digest };

// What a folder's index vouches for, for one account's mailbox under one UIDVALIDITY.
class DownloadIndex {
public:
    DownloadIndex() = default;

    // The index's text; lines that are torn, damaged, of another owner or of another
    // UIDVALIDITY are passed over. Never throws.
    static DownloadIndex parse(QByteArrayView text, const IndexAccount& account, const QString& mailbox,
                               quint32 uidValidity);

    // folder/.quarvel-index; a missing, unreadable or foreign file vouches for nothing.
    static DownloadIndex read(const QString& folder, const IndexAccount& account, const QString& mailbox,
                              quint32 uidValidity);

    std::optional<IndexedFile> file(quint32 uid) const;
    qsizetype size() const { return m_files.size(); }

    // Whether the index names a file for uid, without looking at it.
    bool names(quint32 uid) const { return m_files.contains(uid); }
    // Whether the index names a file for uid and that file is in folder as recorded (links
    // followed; a folder of that name does not count).
    bool hasFile(const QString& folder, quint32 uid, FileCheck check = FileCheck::Size) const;

    // Every file the index names is in folder as recorded (a stat each).
    bool allFilesThere(const QString& folder) const;
    // The last S line of this mailbox under this UIDVALIDITY.
    const std::optional<MailboxState>& lastState() const { return m_state; }

    // A file name an older index gave uid in this mailbox: a hint, vouching for nothing.
    std::optional<QByteArray> olderName(quint32 uid) const;
    // Lines of the older form for this mailbox and UIDVALIDITY were there.
    bool hasOlderLines() const { return !m_older.isEmpty(); }

    // The accounts, other than this one, that have lines for this mailbox name in the
    // folder, as accountText names them; sorted.
    QStringList otherAccounts() const;

    // Whether the file name `name` is one a line of the folder's index, of any account,
    // mailbox or UIDVALIDITY, still gives its message (the last line of that message),
    // other than this mailbox's message `uid`. Such a name is not for another message even
    // once its file is gone: written there, that message would pass for the line's by its
    // size.
    bool nameHeldByAnother(const QByteArray& name, std::optional<quint32> uid) const;

    // One line of the index, parsed; used while reading a file in pieces.
    void addLine(QByteArrayView line);

private:
    QByteArray m_key;
    QByteArray m_olderKey;   // the older form's key: the mailbox name alone
    QString m_mailbox;
    QByteArray m_validity;   // decimal, as the lines carry it
    QHash<quint32, IndexedFile> m_files;
    std::optional<MailboxState> m_state;
    QHash<quint32, QByteArray> m_older;          // UID -> a file name, older form
    QHash<QByteArray, QString> m_accountNames;   // key -> account, from A lines of this mailbox
    QHash<QByteArray, bool> m_keysWithLines;     // keys with M lines
    // "<key> <uidvalidity> <uid>" -> the name its last M line gives, of every owner
    QHash<QByteArray, QByteArray> m_lastNames;
    mutable std::optional<QHash<QByteArray, QList<QByteArray>>> m_holders;   // name -> those messages
};

// Appends one account's lines for a mailbox to its folder's index. Lines are held until
// flush(), which the caller calls once the files they name are on disk. The file is opened
// at the first flush, created 0600 when missing; a torn last line left by a killed run is
// closed off first.
class DownloadIndexWriter {
public:
    DownloadIndexWriter(const QString& folder, const IndexAccount& account, const QString& mailbox,
                        quint32 uidValidity);
    ~DownloadIndexWriter();
    DownloadIndexWriter(const DownloadIndexWriter&) = delete;
    DownloadIndexWriter& operator=(const DownloadIndexWriter&) = delete;

    // fileName (a name in the folder) holds the message of uid, size bytes with that digest,
    // under its final name. Held until flush().
    // idKey: "<name>=<id>" for the server's message id, or empty.
    void record(quint32 uid, const QString& fileName, quint64 size, const QByteArray& sha256,
                const QByteArray& idKey = {});
    qsizetype pending() const { return m_pendingLines; }
    // The mailbox as it stood when every message had its file: an S line, held like the
    // others and appended after them.
    void recordState(const MailboxState& state);

    // Appends the lines held, in one write. Throws platform::Error "Cannot write the
    // download index "<path>". <reason>"; the lines stay held then.
    void flush();

private:
    void open();

    QString m_path;
    QByteArray m_accountLine;   // the A line, written once per file opened
    QByteArray m_prefix;        // "M <key> <uidvalidity> ", the same for every line
    QByteArray m_state;         // the S line held, appended last
    QByteArray m_pending;
    qsizetype m_pendingLines = 0;
    int m_fd = -1;
};

// The M line record() holds, "\n" included: exposed for tests that damage an index.
QByteArray downloadIndexLine(const IndexAccount& account, const QString& mailbox, quint32 uidValidity, quint32 uid,
                             const QByteArray& nameOnDisk, quint64 size, const QByteArray& sha256);

// A mailbox folder, and its index when there is one, must be the user's own: owned by this
// user and writable by no one else. Otherwise another user could forge what the index
// vouches for, or read the lines (subjects) appended. A missing folder or index is fine.
// Throws platform::Error naming the path and why.
void requireOwnFolder(const QString& folder);

}   // namespace download

/*
 * Parses, queries and appends the line-based index of a mailbox folder. On reading, readLines
 * hands over whole lines, addLine checks each one and sorts it by its first letter into in-memory
 * tables, and the const queries answer from those tables, with only the file checks going back to
 * disk. On writing, DownloadIndexWriter builds lines with the same key and check helpers the
 * reader uses, so a change to either side must keep both in step. Damaged lines are skipped
 * without an error, while the writer and the ownership checks throw. A DownloadIndex is a
 * snapshot: lines flushed after it was read are not in it.
 */
#include "download/DownloadIndex.h"

#include "download/PosixIo.h"
#include "download/Sha256.h"
#include "platform/Error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace download {

namespace {

// Written only into an empty file and never tested on reading: its second character is not a
// space, so addLine drops it like any unknown line.
constexpr char kHeader[] = "quarvel-index 2\n";
// Longer is damage: a file name is at most 255 bytes on disk, 765 percent-encoded; an A
// line's mailbox and user name a few thousand.
constexpr qsizetype kMaxLineBytes = 16384;

// The key of the older U lines: 16 hex digits of SHA-256 over the UTF-16 units, low byte first, so
// "A" is hashed as 41 00. The byte order and the length must stay as they are, or existing U lines
// stop matching.
QByteArray mailboxKey(const QString& mailbox) {
    QByteArray units;
    units.reserve(mailbox.size() * 2);
    for (const QChar c : mailbox) {   // little-endian, whatever the machine
        units.append(char(c.unicode() & 0xff));
        units.append(char(c.unicode() >> 8));
    }
    return QCryptographicHash::hash(units, QCryptographicHash::Sha256).toHex().left(16);
}

QByteArray checkOf(QByteArrayView text) {
    quint32 hash = 2166136261u;
    for (const char c : text) {
        hash ^= quint8(c);
        // Unsigned arithmetic wraps modulo 2^32 here, which the hash relies on.
        hash *= 16777619u;
    }
    // Padded to eight lower-case digits because checkedFields compares the check as text; an empty
    // text gives 811c9dc5.
    return QByteArray::number(hash, 16).rightJustified(8, '0');
}

// Plain decimal digits, at most maxDigits of them (18 cannot overflow 64 bits).
std::optional<quint64> parseDigits(QByteArrayView text, qsizetype maxDigits) {
    if (text.isEmpty() || text.size() > maxDigits)
        return std::nullopt;
    // Leading zeros pass, so "007" gives 7; code that needs one spelling per number has to format
    // the value again.
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + quint64(c - '0');
    }
    return value;
}

// A whole number 1 to 2^32-1, as IMAP's nz-number.
std::optional<quint32> parseNumber(QByteArrayView text) {
    // Ten digits reach 9999999999, beyond 32 bits, so the value is parsed in 64 bits and its range
    // tested before it is narrowed.
    const std::optional<quint64> value = parseDigits(text, 10);
    if (!value || *value == 0 || *value > 0xffffffffu)
        return std::nullopt;
    return quint32(*value);
}

// A whole number 0 to 10^18-1.
std::optional<quint64> parseSize(QByteArrayView text) {
    return parseDigits(text, 18);
}

// The same set that QByteArray::toPercentEncoding leaves bare, so whatever the writer encodes
// passes the strict decoder.
bool isUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Strict: only unreserved characters and %XX; anything else is damage.
std::optional<QByteArray> percentDecode(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isUnreserved(c)) {
            out.append(c);
            continue;
        }
        // The length test comes first so that the two digits are read only when they exist: "%4"
        // at the end of the text is refused, not read past.
        if (c != '%' || i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::nullopt;
        // "%C3" gives 12 * 16 + 3 = 195, one raw byte; the result need not be valid UTF-8.
        out.append(char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return out;
}

// A name the index may give: one plain entry of the folder, nothing that leads elsewhere.
bool isPlainFileName(const QByteArray& name) {
    // Callers pass the decoded name, so a slash written as %2F is caught here too.
    return !name.isEmpty() && name.size() <= 255 && name != "." && name != ".." && !name.contains('/') &&
           !name.contains('\0');
}

bool writeAll(int fd, QByteArrayView bytes) {
    return download::writeAll(fd, bytes.data(), std::size_t(bytes.size()));
}

// The owner's key: each field's length before its bytes, so no two owners share one.
QByteArray ownerKey(const IndexAccount& account, const QString& mailbox) {
    // With the lengths in front, the fields "ab", "c" become "2:ab1:c" and "a", "bc" become
    // "1:a2:bc"; joined bare, both would be "abc". The order of the fields is part of the key:
    // changing it orphans every line already written.
    QByteArray fields;
    const auto add = [&fields](const QByteArray& field) { fields += QByteArray::number(field.size()) + ':' + field; };
    add(account.server.toLower().toUtf8());   // host names are case-insensitive
    add(QByteArray::number(account.port));
    add(account.user.toUtf8());
    add(mailbox.toUtf8());
    return QCryptographicHash::hash(fields, QCryptographicHash::Sha256).toHex().left(32);
}

QByteArray withCheck(const QByteArray& body) {
    return body + ' ' + checkOf(body) + '\n';
}

// The fields of a line whose check holds; empty when it does not.
std::vector<QByteArrayView> checkedFields(QByteArrayView line) {
    // The views point into the caller's line and live no longer than its buffer, which is why
    // whatever is kept from them is copied with toByteArray.
    std::vector<QByteArrayView> fields;
    if (line.size() > kMaxLineBytes)
        return fields;
    const qsizetype lastSpace = line.lastIndexOf(' ');
    if (lastSpace < 0 || line.sliced(lastSpace + 1) != checkOf(line.first(lastSpace)))
        return fields;
    // Splits only up to the last space, so the check itself is not among the fields: "A b <check>"
    // gives "A" and "b". The search finds a space each time because from never passes lastSpace,
    // and two spaces in a row give an empty field.
    for (qsizetype from = 0; from <= lastSpace;) {
        const qsizetype space = line.indexOf(' ', from);
        fields.push_back(line.sliced(from, space - from));
        from = space + 1;
    }
    return fields;
}

// Optional name=value fields: a name of letters, digits and '-', a value as the names are.
bool areOptionalFields(const std::vector<QByteArrayView>& fields, std::size_t from) {
    for (std::size_t i = from; i < fields.size(); ++i) {
        const qsizetype eq = fields[i].indexOf('=');
        // Callers lean on this test: after it, first(eq) is a non-empty name and decoding the
        // value cannot fail.
        if (eq <= 0 || !percentDecode(fields[i].sliced(eq + 1)))
            return false;
    }
    return true;
}

// The server is written as typed while the key lowers it, so two spellings of one host share a key
// and the later line decides which spelling is shown.
QByteArray accountLine(const IndexAccount& account, const QString& mailbox) {
    return withCheck("A " + ownerKey(account, mailbox) + ' ' + account.server.toUtf8().toPercentEncoding() + ' ' +
                     QByteArray::number(account.port) + ' ' + account.user.toUtf8().toPercentEncoding() + ' ' +
                     mailbox.toUtf8().toPercentEncoding());
}

// Ends in a space so that the UID, or the first field of an S line, can follow directly.
QByteArray linePrefix(const IndexAccount& account, const QString& mailbox, quint32 uidValidity) {
    return "M " + ownerKey(account, mailbox) + ' ' + QByteArray::number(uidValidity) + ' ';
}

QByteArray lineFrom(const QByteArray& prefix, quint32 uid, const QByteArray& nameOnDisk, quint64 size,
                    const QByteArray& sha256, const QByteArray& idKey = {}) {
    // Readers take these fields by position: 1 key, 2 UIDVALIDITY, 3 UID, 4 size, 5 digest, 6
    // name, and optional fields from 7 on.
    QByteArray body = prefix + QByteArray::number(uid) + ' ' + QByteArray::number(size) + ' ' + sha256.toHex() + ' ' +
                      nameOnDisk.toPercentEncoding();
    // Split at the first "=" only; a later one belongs to the id and is encoded as %3D. A key
    // without "=" or with nothing before it adds no field.
    const qsizetype eq = idKey.indexOf('=');
    if (eq > 0)
        body += ' ' + idKey.left(eq) + '=' + idKey.mid(eq + 1).toPercentEncoding();
    return withCheck(body);
}

// Calls take with each whole line of the file at path (a torn last line is not one);
// a line too long to be ours is passed over. Memory follows the longest line, not the file.
void readLines(const QByteArray& path, const std::function<void(QByteArrayView)>& take) {
    // O_NOFOLLOW refuses a link in the index's place, and O_NONBLOCK keeps the open from hanging
    // on a FIFO without a writer; the fstat below then turns away whatever is not a regular file.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // Holds the start of a line whose end lies in a later chunk. What is left here at the end of
    // the file is the torn line and is never passed on.
    QByteArray pending;
    bool overlong = false;
    // An error reads as the end: what was read still counts.
    readEach(fd, [&](const char* data, std::size_t size) {
        QByteArrayView chunk(data, qsizetype(size));
        for (;;) {
            const qsizetype newline = chunk.indexOf('\n');
            if (newline < 0) {
                if (!overlong)
                    pending.append(chunk);
                // Once a line is too long its bytes are dropped up to the next newline, where
                // overlong is cleared and reading resumes with the following line.
                if (pending.size() > kMaxLineBytes) {
                    overlong = true;
                    pending.clear();
                }
                break;
            }
            if (!overlong) {
                pending.append(chunk.first(newline));
                // The line can still exceed the limit when its newline came before the test above
                // was reached; checkedFields refuses it by its size.
                take(pending);
            }
            pending.clear();
            overlong = false;
            chunk = chunk.sliced(newline + 1);
        }
    });
    ::close(fd);
}

platform::Error notOurs(const QString& path, const QString& why) {
    return platform::Error(QStringLiteral("Refusing to use \"") + path + QStringLiteral("\": ") + why +
                           QStringLiteral(". Choose another destination, or make it yours and private "
                                          "(chown, chmod go-w)."));
}

void checkOurs(const QString& path, bool folder) {
    // lstat, not stat, so that a link is judged as a link and not by the owner of its target.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return;   // missing: made private when it is made
    if (S_ISLNK(st.st_mode) || (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return;   // never followed nor written; writing into it fails on its own
    if (st.st_uid != ::geteuid())
        throw notOurs(path, QStringLiteral("it belongs to another user"));
    // Only write permission counts: mode 0755 passes, 0775 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw notOurs(path, QStringLiteral("other users can write to it"));
}

}   // namespace

QString accountText(const QString& server, int port, const QString& user) {
    return user + QLatin1Char('@') + server + QLatin1Char(':') + QString::number(port);
}

QByteArray downloadIndexLine(const IndexAccount& account, const QString& mailbox, quint32 uidValidity, quint32 uid,
                             const QByteArray& nameOnDisk, quint64 size, const QByteArray& sha256) {
    return lineFrom(linePrefix(account, mailbox, uidValidity), uid, nameOnDisk, size, sha256);
}

DownloadIndex DownloadIndex::parse(QByteArrayView text, const IndexAccount& account, const QString& mailbox,
                                   quint32 uidValidity) {
    // The owner's fields must be set before the first addLine, which compares each line with them.
    // UIDVALIDITY is kept as decimal text because lines are matched by their bytes.
    DownloadIndex index;
    index.m_key = ownerKey(account, mailbox);
    index.m_olderKey = mailboxKey(mailbox);
    index.m_mailbox = mailbox;
    index.m_validity = QByteArray::number(uidValidity);
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            break;   // a last line without its newline is torn
        index.addLine(text.sliced(start, end - start));
        start = end + 1;
    }
    return index;
}

void DownloadIndex::addLine(QByteArrayView line) {
    // Turns away the header and anything else without a one-letter type before a check is
    // computed.
    if (line.size() < 2 || line[1] != ' ')
        return;
    const std::vector<QByteArrayView> fields = checkedFields(line);
    if (fields.empty())
        return;
    switch (line[0]) {
        case 'M': {
            if (fields.size() < 7 || !areOptionalFields(fields, 7))
                return;
            const std::optional<quint32> uid = parseNumber(fields[3]);
            const std::optional<quint64> size = parseSize(fields[4]);
            // fromHex skips characters that are not hex digits, so the test below needs both
            // sizes: 64 characters with one bad digit among them no longer give 32 bytes.
            const QByteArray digest = QByteArray::fromHex(fields[5].toByteArray());
            const std::optional<QByteArray> name = percentDecode(fields[6]);
            if (!uid || !size || fields[5].size() != 64 || digest.size() != 32 || !name || !isPlainFileName(*name))
                return;
            // This and the next table take in lines of every owner and UIDVALIDITY, before the
            // owner is tested: otherAccounts and nameHeldByAnother ask about the whole folder.
            m_keysWithLines.insert(fields[1].toByteArray(), true);
            // The UID is formatted anew so that "07" and "7" are one message; insert replaces,
            // which leaves the name from the last line.
            m_lastNames.insert(fields[1].toByteArray() + ' ' + fields[2].toByteArray() + ' ' + QByteArray::number(*uid),
                               *name);
            // The reverse table was built from the names before this line, so nameHeldByAnother
            // has to build it again.
            m_holders.reset();
            if (fields[1] == m_key && fields[2] == m_validity)
                m_files.insert(*uid, IndexedFile{*name, *size, digest});
            return;
        }
        case 'A': {
            if (fields.size() != 6)
                return;
            const std::optional<QByteArray> server = percentDecode(fields[2]);
            const std::optional<quint64> port = parseSize(fields[3]);
            const std::optional<QByteArray> user = percentDecode(fields[4]);
            const std::optional<QByteArray> mailbox = percentDecode(fields[5]);
            // Only accounts that have this same mailbox name are kept, so otherAccounts stays
            // silent about the folder's other mailboxes.
            if (server && port && user && mailbox && QString::fromUtf8(*mailbox) == m_mailbox)
                m_accountNames.insert(fields[1].toByteArray(),
                                      accountText(QString::fromUtf8(*server), int(*port), QString::fromUtf8(*user)));
            return;
        }
        case 'U': {
            if (fields.size() != 5 || fields[1] != m_olderKey || fields[2] != m_validity)
                return;
            const std::optional<quint32> uid = parseNumber(fields[3]);
            const std::optional<QByteArray> name = percentDecode(fields[4]);
            if (uid && name && isPlainFileName(*name))
                m_older.insert(*uid, *name);
            return;
        }
        case 'S': {
            if (fields.size() < 3 || !areOptionalFields(fields, 3) || fields[1] != m_key || fields[2] != m_validity)
                return;
            MailboxState state;
            // Both uidnext and messages must be there and valid, or the line leaves the earlier
            // state in place. If a field is repeated the last one decides, even when it is
            // invalid.
            bool haveNext = false;
            bool haveCount = false;
            for (std::size_t i = 3; i < fields.size(); ++i) {
                const qsizetype eq = fields[i].indexOf('=');
                const QByteArrayView name = fields[i].first(eq);
                const QByteArrayView value = fields[i].sliced(eq + 1);
                if (name == "uidnext") {
                    const std::optional<quint32> n = parseNumber(value);
                    haveNext = n.has_value();
                    state.uidNext = n.value_or(0);
                } else if (name == "messages") {
                    const std::optional<quint64> n = parseSize(value);
                    haveCount = n.has_value();
                    state.messages = qint64(n.value_or(0));
                } else if (name == "highestmodseq") {
                    // Optional: a missing or unreadable value leaves it empty without rejecting
                    // the line.
                    state.highestModSeq = parseSize(value);
                }
            }
            if (haveNext && haveCount)
                m_state = state;   // a later line wins
            return;
        }
        default:
            return;   // what later versions add: nothing to vouch for here
    }
}

DownloadIndex DownloadIndex::read(const QString& folder, const IndexAccount& account, const QString& mailbox,
                                  quint32 uidValidity) {
    // Parsing an empty text sets the owner's keys, so the lines from the file can be matched as
    // they stream in.
    DownloadIndex index = parse({}, account, mailbox, uidValidity);
    readLines(QFile::encodeName(folder + QLatin1Char('/') + QLatin1String(kIndexFileName)),
              [&index](QByteArrayView line) { index.addLine(line); });
    return index;
}

std::vector<IdentifiedFile> identifiedFiles(const QString& folder, const IndexAccount& account) {
    QHash<QByteArray, bool> ours;   // owner keys of this account's mailboxes in the folder
    struct Candidate {
        QByteArray key;
        IdentifiedFile file;
    };
    // An M line carries only the key, and which keys are ours is known only from A lines, which
    // may come later in the file. So candidates are collected first and filtered once the file has
    // been read.
    std::vector<Candidate> candidates;
    const QString prefix = folder + QLatin1Char('/');
    readLines(QFile::encodeName(prefix + QLatin1String(kIndexFileName)), [&](QByteArrayView line) {
        if (line.size() < 2 || line[1] != ' ')
            return;
        const std::vector<QByteArrayView> fields = checkedFields(line);
        if (line[0] == 'A' && fields.size() == 6) {
            // Ours when the key is the one this account's fields give with the line's
            // mailbox: the server, port and user name are in it.
            const std::optional<QByteArray> mailbox = percentDecode(fields[5]);
            if (mailbox && ownerKey(account, QString::fromUtf8(*mailbox)) == fields[1])
                ours.insert(fields[1].toByteArray(), true);
            return;
        }
        // Seven fields and at least one optional one: without it there is no message id to report.
        if (line[0] != 'M' || fields.size() < 8 || !areOptionalFields(fields, 7))
            return;
        const std::optional<quint64> size = parseSize(fields[4]);
        const QByteArray digest = QByteArray::fromHex(fields[5].toByteArray());
        const std::optional<QByteArray> name = percentDecode(fields[6]);
        if (!parseNumber(fields[3]) || !size || fields[5].size() != 64 || digest.size() != 32 || !name ||
            !isPlainFileName(*name))
            return;
        for (std::size_t i = 7; i < fields.size(); ++i) {
            const qsizetype eq = fields[i].indexOf('=');
            const QByteArrayView field = fields[i].first(eq);
            if (field != "x-gm-msgid" && field != "emailid")
                continue;
            // Dereferenced without a test because areOptionalFields has already decoded every
            // value of this line.
            const QByteArray id = *percentDecode(fields[i].sliced(eq + 1));
            if (id.isEmpty())
                continue;
            candidates.push_back(Candidate{
                fields[1].toByteArray(),
                IdentifiedFile{field.toByteArray() + '=' + id, prefix + QFile::decodeName(*name), *size, digest}});
            // The first usable id ends the line, so a line with both kinds gives one file.
            return;
        }
    });
    // A later M line for the same UID does not replace an earlier one here: both can appear, so
    // callers must check the file against its size and digest.
    std::vector<IdentifiedFile> files;
    for (Candidate& c : candidates) {
        if (ours.contains(c.key))
            files.push_back(std::move(c.file));
    }
    return files;
}

std::optional<IndexedFile> DownloadIndex::file(quint32 uid) const {
    const auto it = m_files.constFind(uid);
    if (it == m_files.constEnd())
        return std::nullopt;
    return *it;
}

bool DownloadIndex::hasFile(const QString& folder, quint32 uid, FileCheck check) const {
    const auto it = m_files.constFind(uid);
    if (it == m_files.constEnd())
        return false;
    // Joined as bytes, so a name that is not valid text in the current encoding still reaches the
    // file system unchanged.
    const QByteArray path = QFile::encodeName(folder) + '/' + it->name;
    struct stat st {};
    if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_size) != it->size)
        return false;
    // The digest is computed only after the size has matched, so a file of another size is never
    // read.
    return check == FileCheck::Size || fileSha256(path) == it->sha256;
}

bool DownloadIndex::allFilesThere(const QString& folder) const {
    // An index that names no files gives true.
    for (auto it = m_files.constBegin(); it != m_files.constEnd(); ++it) {
        if (!hasFile(folder, it.key()))
            return false;
    }
    return true;
}

std::optional<QByteArray> DownloadIndex::olderName(quint32 uid) const {
    const auto it = m_older.constFind(uid);
    if (it == m_older.constEnd())
        return std::nullopt;
    return *it;
}

bool DownloadIndex::nameHeldByAnother(const QByteArray& name, std::optional<quint32> uid) const {
    // Built on the first call and kept until addLine drops it, so a run of questions costs one
    // pass over the names. The cache changes inside a const method: calls on one object from
    // several threads need a lock.
    if (!m_holders) {
        m_holders.emplace();
        // Works from last names only: a message whose later line gives another file no longer
        // holds the earlier name.
        for (auto it = m_lastNames.constBegin(); it != m_lastNames.constEnd(); ++it)
            (*m_holders)[it.value()].append(it.key());
    }
    const auto holders = m_holders->constFind(name);
    if (holders == m_holders->constEnd())
        return false;
    // Must be spelled like the keys addLine stores. Without a uid it is empty and equals no
    // holder, so any holder counts. If UIDs 5 and 9 both hold "a.eml", asking for 5 gives true
    // because of 9; if only 5 holds it, false.
    const QByteArray own = uid ? m_key + ' ' + m_validity + ' ' + QByteArray::number(*uid) : QByteArray();
    return std::any_of(holders->begin(), holders->end(), [&](const QByteArray& holder) { return holder != own; });
}

QStringList DownloadIndex::otherAccounts() const {
    QStringList names;
    for (auto it = m_keysWithLines.constBegin(); it != m_keysWithLines.constEnd(); ++it) {
        // A key with M lines but no readable A line for this mailbox name has no account to show
        // and is left out.
        const auto named = m_accountNames.constFind(it.key());
        if (it.key() != m_key && named != m_accountNames.constEnd())
            names << *named;
    }
    // The hash gives its keys in no fixed order; sorting makes the list the same each time.
    names.sort();
    names.removeDuplicates();
    return names;
}

// Only builds strings; the disk is first touched by flush.
DownloadIndexWriter::DownloadIndexWriter(const QString& folder, const IndexAccount& account, const QString& mailbox,
                                         quint32 uidValidity)
    : m_path(folder + QLatin1Char('/') + QLatin1String(kIndexFileName)), m_accountLine(accountLine(account, mailbox)),
      m_prefix(linePrefix(account, mailbox, uidValidity)) {}

// Closes the file but does not flush: lines still held are lost, so the caller must flush first.
DownloadIndexWriter::~DownloadIndexWriter() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void DownloadIndexWriter::open() {
    const auto fail = [this](int error) {
        return platform::Error(QStringLiteral("Cannot write the download index \"") + m_path + QStringLiteral("\". ") +
                               systemReason(error));
    };
    // No link followed: the index is ours, never a file somewhere else.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        throw fail(errno);
    struct stat st {};
    // Something that opened but is not a regular file has no errno of its own and is reported as
    // EINVAL.
    const int statError = ::fstat(fd, &st) == 0 ? (S_ISREG(st.st_mode) ? 0 : EINVAL) : errno;
    if (statError != 0) {
        ::close(fd);
        throw fail(statError);
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        ::close(fd);   // made by someone else since the folder was checked: nothing appended
        // Normally throws with the path and the reason; the plain EPERM below is left for when
        // this second look finds nothing wrong.
        requireOwnFolder(QFileInfo(m_path).path());
        throw fail(EPERM);
    }
    QByteArray opening;
    // Starts as a newline so that a failed read adds no blank line.
    char last = '\n';
    if (st.st_size == 0)
        opening = kHeader;
    else if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        opening = "\n";   // a killed run's torn line stays apart from the next one
    // Repeated at each opening, which is harmless: the reader keeps one account per key.
    opening += m_accountLine;
    if (!writeAll(fd, opening)) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw fail(error);
    }
    // Set only once the opening lines are written, so after a failure the next flush opens the
    // file afresh.
    m_fd = fd;
}

void DownloadIndexWriter::record(quint32 uid, const QString& fileName, quint64 size, const QByteArray& sha256,
                                 const QByteArray& idKey) {
    m_pending += lineFrom(m_prefix, uid, QFile::encodeName(fileName), size, sha256, idKey);
    ++m_pendingLines;
}

void DownloadIndexWriter::recordState(const MailboxState& state) {
    // Swaps the leading "M" of the prefix for "S": "M <key> 7 " becomes "S <key> 7 ".
    QByteArray line = 'S' + m_prefix.mid(1) + "uidnext=" + QByteArray::number(state.uidNext) +
                      " messages=" + QByteArray::number(state.messages);
    if (state.highestModSeq)
        line += " highestmodseq=" + QByteArray::number(*state.highestModSeq);
    // Only the newest state is held, so a second call before a flush replaces the line and must
    // not count it twice.
    if (m_state.isEmpty())
        ++m_pendingLines;
    m_state = withCheck(line);
}

void DownloadIndexWriter::flush() {
    // The state claims that every message has its file, so it must not reach the disk ahead of the
    // lines that show it.
    m_pending += std::exchange(m_state, {});   // after the M lines it stands on
    if (m_pending.isEmpty())
        return;
    if (m_fd < 0)
        open();
    // One write, so no other run's line lands inside these.
    if (!writeAll(m_fd, m_pending))
        throw platform::Error(QStringLiteral("Cannot write the download index \"") + m_path + QStringLiteral("\". ") +
                              systemReason(errno));
    m_pending.clear();
    m_pendingLines = 0;
}

void requireOwnFolder(const QString& folder) {
    // The folder comes first, so when both fail the error names the folder.
    checkOurs(folder, true);
    checkOurs(folder + QLatin1Char('/') + QLatin1String(kIndexFileName), false);
}

}   // namespace download

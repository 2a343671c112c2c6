#pragma once
// The hidden index of a mailbox folder: which message (by UIDVALIDITY and UID) went into
// which file. "Skip messages already downloaded" and verify read it; the run appends one
// line as each file is published.
//
// One file per folder, ".quarvel-index", shared by every mailbox whose cleaned name leads
// there: each line carries a key derived from the full mailbox name, so two mailboxes that
// share a folder never vouch for each other's messages. Text form, one line per file:
//
//     quarvel-index 1                                     (first line, informative)
//     U <key> <uidvalidity> <uid> <file name> <check>
//
// key: 16 hex digits of SHA-256 over the name's UTF-16 units; file name: its bytes on disk,
// percent-encoded; check: FNV-1a (32 bits, 8 hex digits) of everything before " <check>".
// Appends are single write() calls in O_APPEND mode, so a run killed at any point leaves at
// most one torn last line, which fails its check; a later line for the same UID wins.
// Lines of another UIDVALIDITY are old: the server renumbered, so they vouch for nothing.

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>

namespace download {

inline constexpr char kIndexFileName[] = ".quarvel-index";

// What a folder's index vouches for, for one mailbox under one UIDVALIDITY.
class DownloadIndex {
public:
    // The index's text; lines that are torn, damaged, of another mailbox or of another
    // UIDVALIDITY are passed over. Never throws.
    static DownloadIndex parse(QByteArrayView text, const QString& mailbox, quint32 uidValidity);

    // folder/.quarvel-index; a missing, unreadable or foreign file vouches for nothing.
    static DownloadIndex read(const QString& folder, const QString& mailbox, quint32 uidValidity);

    // The file name the index gives uid (without the folder), if any.
    std::optional<QString> fileName(quint32 uid) const;
    qsizetype size() const { return m_files.size(); }

    // Whether the index names a file for uid and that file is still in folder (links
    // followed; a folder of that name does not count).
    bool hasFile(const QString& folder, quint32 uid) const;

    // One line of the index, parsed; used while reading a file in pieces.
    void addLine(QByteArrayView line);

private:
    QByteArray m_key;
    QByteArray m_validity;                // decimal, as the lines carry it
    QHash<quint32, QByteArray> m_files;   // UID -> the file's name on disk
};

// Appends a mailbox's lines to its folder's index. The file is opened at the first record,
// created 0600 when missing; a torn last line left by a killed run is closed off first.
class DownloadIndexWriter {
public:
    DownloadIndexWriter(const QString& folder, const QString& mailbox, quint32 uidValidity);
    ~DownloadIndexWriter();
    DownloadIndexWriter(const DownloadIndexWriter&) = delete;
    DownloadIndexWriter& operator=(const DownloadIndexWriter&) = delete;

    // Call once fileName (a name in the folder) holds the whole message under its final
    // name. Throws platform::Error "Cannot write the download index "<path>". <reason>".
    void record(quint32 uid, const QString& fileName);

private:
    void open();

    QString m_path;
    QByteArray m_prefix;   // "U <key> <uidvalidity> ", the same for every line
    int m_fd = -1;
};

// The one line record() appends, "\n" included: exposed for tests that damage an index.
QByteArray downloadIndexLine(const QString& mailbox, quint32 uidValidity, quint32 uid, const QByteArray& nameOnDisk);

}   // namespace download

#pragma once
// Writes one message file so that no existing file is ever replaced and no half-written
// file ever carries a final name: the bytes go to an unnamed file in the same folder, which
// is then linked to the first free candidate name. Where the file system has no unnamed
// files, a hidden temporary name stands in and is removed once linked.

#include "download/FileSystemCalls.h"
#include "download/Sha256.h"
#include "imap/ResponseReader.h"

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QString>

#include <sys/types.h>
#include <vector>

namespace download {

class MessageFileWriter;

// One message on its way to its file: its bytes go to a temporary file as they arrive, so
// memory does not grow with the message; only the header block is kept, for the name.
// Dropped unpublished, it leaves nothing behind.
class PendingMessage : public imap::LiteralSink {
public:
    ~PendingMessage() override;
    PendingMessage(const PendingMessage&) = delete;
    PendingMessage& operator=(const PendingMessage&) = delete;

    void begin(std::uint64_t size) override;
    void append(const char* data, std::size_t size) override;

    // The bytes from the start up to the end of the header block (or the first
    // mail::kMaxHeaderBytes); what the name is built from.
    const QByteArray& head() const { return m_head; }
    quint64 size() const { return m_size; }
    // SHA-256 of the bytes, taken as they went by: no file is read back for it.
    const QByteArray& sha256();

private:
    friend class MessageFileWriter;
    PendingMessage(MessageFileWriter& writer, QByteArray folder) : m_writer(writer), m_folder(std::move(folder)) {}
    void open();
    void openNamed();
    bool nameUnnamed();
    void fail(int error);
    void keepHead(const char* data, std::size_t size);

    MessageFileWriter& m_writer;
    const QByteArray m_folder;   // encoded, ending in '/' (empty: the current folder)
    QByteArray m_temp;           // the hidden name; empty while the file is unnamed
    int m_fd = -1;
    bool m_unnamed = false;   // m_fd is an O_TMPFILE file: it vanishes if the run dies
    int m_error = 0;          // the first failure; reported when the file is published
    quint64 m_size = 0;
    QByteArray m_head;
    bool m_headDone = false;
    Sha256 m_hash;
    QByteArray m_digest;   // once taken
};

class MessageFileWriter {
public:
    explicit MessageFileWriter(FileSystemCalls calls = {}) : m_calls(std::move(calls)) {}

    // A message to be written into folder; publish() gives it its name.
    std::unique_ptr<PendingMessage> begin(const QString& folder);
    // Gives the message the first free name of the sequence of firstPath (firstPath,
    // "base (2).ext", "base (3).ext", ...) and returns that path. Throws platform::Error
    // "Cannot create file "<path>". <reason>" when the file could not be made or written;
    // nothing is left behind then.
    // held: a candidate it says yes to is passed over as if taken.
    QString publish(PendingMessage& message, const QString& firstPath,
                    const std::function<bool(const QString& candidate)>& held = {});
    // Gives the message file at `existing` a further name, the first free one of the sequence
    // of firstPath: a hard link, or where the file system refuses one (another device, no
    // hard links, too many links) a copy made as publish() makes a file. linked says which.
    // A copy whose bytes do not have the digest sha256 (the file changed) is dropped, and
    // nullopt comes back. Throws as publish() does.
    struct Placed {
        QString path;
        bool linked = false;
    };
    std::optional<Placed> place(const QString& existing, const QString& firstPath, const QByteArray& sha256,
                                const std::function<bool(const QString& candidate)>& held = {});
    // begin, all of bytes, publish.
    QString write(const QString& firstPath, const QByteArray& bytes);

    // One file-system sync per file system written to (syncfs), so everything written so
    // far is on stable storage. Throws platform::Error when the system reports a failure.
    void syncWritten();

private:
    friend class PendingMessage;
    void noteFileSystem(int fd, const QByteArray& folder);

    FileSystemCalls m_calls;
    // For each first path, the lowest candidate number not known to be taken: a run that
    // gives many messages the same name (same second, no subject) tries each name once.
    QHash<QString, qint64> m_nextCandidate;
    std::vector<std::pair<dev_t, QByteArray>> m_fileSystems;   // one folder per device written to
    QByteArray m_lastFolder;   // the folder of the last file, to look its file system up once
    quint64 m_tempCounter = 0;
};

}   // namespace download

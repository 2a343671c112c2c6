#pragma once
// Writes one message file so that no existing file is ever replaced and no half-written
// file ever carries a final name: the bytes go to an unnamed file in the same folder, which
// is then linked to the first free candidate name. Where the file system has no unnamed
// files, a hidden temporary name stands in and is removed once linked.

#include "download/FileSystemCalls.h"
#include "download/Sha256.h"
#include "imap/ResponseReader.h"

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QHash>
#include <QString>

#include <sys/types.h>
#include <vector>

namespace download {

class MessageFileWriter;

// One message on its way to its file: its bytes go to a temporary file as they arrive, so
// memory does not grow with the message; only the header block is kept, for the name.
// Written behind, they go there on the writer's thread, a piece at a time. Dropped
// unpublished, it leaves nothing behind.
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
    // SHA-256 of the bytes, taken as they went by: no file is read back for it. Not for a
    // message written behind (MessageFileWriter::Written carries its digest).
    const QByteArray& sha256();
    // Its file is made on the writer's thread (see MessageFileWriter::writeBehind()).
    bool writesBehind() const { return m_behind; }

private:
    friend class MessageFileWriter;
    PendingMessage(MessageFileWriter& writer, QByteArray folder) : m_writer(writer), m_folder(std::move(folder)) {}
    void open();
    void toFile();
    void catchUpHash();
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
    // Written behind: the bytes not yet handed to the writer's thread, and the message on
    // that thread that the pieces handed over went to.
    bool m_behind = false;
    QByteArray m_bytes;
    bool m_unhashed = false;   // m_bytes are not yet in m_hash
    std::shared_ptr<PendingMessage> m_twin;
    QByteArray m_head;
    bool m_headDone = false;
    Sha256 m_hash;
    QByteArray m_digest;   // once taken
};

class MessageFileWriter {
public:
    explicit MessageFileWriter(FileSystemCalls calls = {});
    ~MessageFileWriter();
    MessageFileWriter(const MessageFileWriter&) = delete;
    MessageFileWriter& operator=(const MessageFileWriter&) = delete;

    // A message to be written into folder; publish() gives it its name, or with behind
    // writeBehind() does.
    std::unique_ptr<PendingMessage> begin(const QString& folder, bool behind = false);
    // Gives the message the first free name of the sequence of firstPath (firstPath,
    // "base (2).ext", "base (3).ext", ...) and returns that path. Throws platform::Error
    // "Cannot create file "<path>". <reason>" when the file could not be made or written;
    // nothing is left behind then.
    // held: a candidate it says yes to is passed over as if taken.
    // Neither this nor place() nor write() while messages are written behind: finish() first.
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
    // far is on stable storage. Throws platform::Error when the system reports a failure,
    // to this sync or to any before it (one started unasked too).
    void syncWritten();

    // Writing behind: the bytes of a message begun so are handed, a piece at a time, to a
    // thread of the writer's own, which writes them, takes their digest and names the file
    // in the order handed over, while the caller takes in the next messages.
    struct Written {
        QByteArray sha256;           // the message's digest
        QString path;                // the name the file got, or
        bool alreadyThere = false;   // the file of `path` held these bytes already, or
        std::exception_ptr error;    // what made it fail (platform::Error "Cannot create file ..."), or
        bool dropped = false;        // not written: a message before it failed
    };
    // Hands over a message begun to be written behind, all its bytes in. On the writer's
    // thread its digest is taken; when alreadyThere(digest) gives a path, that file holds the
    // bytes and none is made; else the message is published as publish() would. Both
    // functions run on that thread and may only read what the caller leaves unchanged until
    // finish().
    // done(result) runs on the caller's thread, from collect() or finish(), in the order
    // handed over. Once a message fails, none after it is written (as if the caller had
    // stopped at the failure). Waits while the bytes handed over and not yet written pass
    // a bound.
    void writeBehind(std::unique_ptr<PendingMessage> message, const QString& firstPath,
                     std::function<bool(const QString& candidate)> held,
                     std::function<std::optional<QString>(const QByteArray& sha256)> alreadyThere,
                     std::function<void(const Written&)> done);
    // After the messages handed over so far, the writer's thread syncs the file systems
    // written to, as syncWritten() does; done(result) then runs as for a message, with
    // result.error set when the sync failed (possibly before the done() of the messages
    // handed over before it: the sync begins once their files are written).
    void syncBehind(std::function<void(const Written&)> done);
    // Runs done() for the messages whose files are finished, without waiting. A message that
    // failed has its error thrown once its done() ran; those after it wait for the next call.
    void collect();
    // Waits until every message handed over is finished, running done() for each (and for
    // the syncs finished); throws as collect() does. syncsToo: waits for the syncs as well.
    void finish(bool syncsToo = false);
    // Messages handed over whose done() has not run yet.
    std::size_t behind() const { return m_behindMessages; }

private:
    friend class PendingMessage;
    struct Behind;
    struct Shared;   // what the writer's threads share with the caller's, under its lock
    void noteFileSystem(int fd, const QByteArray& folder);
    void syncFileSystems(bool asked);
    QString publishNow(PendingMessage& message, const QString& firstPath,
                       const std::function<bool(const QString& candidate)>& held);
    void handOverPiece(PendingMessage& message);
    void enqueue(std::unique_ptr<Behind> job);
    void writeBehindLoop();
    void syncBehindLoop();
    void startSyncThread();
    void handOver();

    FileSystemCalls m_calls;
    // For each first path, the lowest candidate number not known to be taken: a run that
    // gives many messages the same name (same second, no subject) tries each name once.
    QHash<QString, qint64> m_nextCandidate;
    quint64 m_tempCounter = 0;

    // The caller's side: messages not yet handed to the thread, and finished ones whose
    // done() is still to run.
    std::vector<std::unique_ptr<Behind>> m_batch;
    quint64 m_batchBytes = 0;
    std::deque<std::unique_ptr<Behind>> m_ready;
    std::size_t m_behindCount = 0;      // handed over with a done() not yet run
    std::size_t m_behindMessages = 0;   // of those, messages
    std::unique_ptr<Shared> m_s;
    std::thread m_thread;   // started with the first message handed over
    // Syncs go to a thread of their own, so that files are written on while the disk
    // catches up.
    std::thread m_syncThread;
};

}   // namespace download

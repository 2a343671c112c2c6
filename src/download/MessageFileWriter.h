#pragma once
// Writes one message file so that no existing file is ever replaced and no half-written
// file ever carries a final name: the bytes go to a temporary name in the same folder,
// which is then linked to the first free candidate name and removed.

#include "download/FileSystemCalls.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <sys/types.h>
#include <vector>

namespace download {

class MessageFileWriter {
public:
    explicit MessageFileWriter(FileSystemCalls calls = {}) : m_calls(std::move(calls)) {}

    // Writes bytes under the first free name of the sequence of firstPath (firstPath,
    // "base (2).ext", "base (3).ext", ...) and returns that path. Throws platform::Error
    // "Cannot create file "<path>". <reason>" when the file cannot be made; nothing is left
    // behind then.
    QString write(const QString& firstPath, const QByteArray& bytes);

    // One file-system sync per file system written to (syncfs), so everything written so
    // far is on stable storage. Throws platform::Error when the system reports a failure.
    void syncWritten();

private:
    FileSystemCalls m_calls;
    // For each first path, the lowest candidate number not known to be taken: a run that
    // gives many messages the same name (same second, no subject) tries each name once.
    QHash<QString, qint64> m_nextCandidate;
    std::vector<std::pair<dev_t, QByteArray>> m_fileSystems;   // one folder per device written to
    QByteArray m_lastFolder;   // the folder of the last file, to look its file system up once
    quint64 m_tempCounter = 0;
};

}  // namespace download

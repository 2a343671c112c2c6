#pragma once
// What the download tests against a server share: the window's controls as plain values
// and a look at the files a run left behind.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "QtPrinters.h"
#include "RecordingUi.h"
#include "download/DownloadRun.h"

namespace downloadtest {

// The two ways a run fetches: pipelined (the default) and one message at a time.
inline std::string modeName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "OneAtATime" : "Pipelined";
}

using testsupport::Box;
using testsupport::RecordingUi;

struct Row {
    QString name;   // as the list shows it (decoded)
    bool ticked = true;
    qint64 listed = 0;
};

// The window's controls as the run reads them.
struct Controls {
    QString destination;
    std::vector<Row> rows;
    bool rangeOn = false;
    qint64 start = 1;
    qint64 stop = 999999999;
    download::FileNameStyle style = download::FileNameStyle::Id;
    bool stop_requested = false;
    bool oneAtATime = false;

    download::DownloadInputs inputs() {
        download::DownloadInputs in;
        in.destination = [this] { return destination; };
        in.rowCount = [this] { return qint64(rows.size()); };
        in.rowCaption = [this](qint64 row) { return rows.at(std::size_t(row)).name; };
        in.rowTicked = [this](qint64 row) { return rows.at(std::size_t(row)).ticked; };
        in.rowMessageCount = [this](qint64 row) { return rows.at(std::size_t(row)).listed; };
        in.rangeOn = [this] { return rangeOn; };
        in.rangeStart = [this] { return start; };
        in.rangeStop = [this] { return stop; };
        in.style = [this] { return style; };
        in.stopRequested = [this] { return stop_requested; };
        in.oneAtATime = [this] { return oneAtATime; };
        return in;
    }
};

// Every entry of a folder by name, hidden ones included (a leftover temporary file
// shows), each with its bytes; a sub-folder shows as "<folder>".
inline std::map<QString, QByteArray> filesIn(const QString& folder) {
    std::map<QString, QByteArray> files;
    const QDir dir(folder);
    for (const QFileInfo& entry :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (entry.isDir()) {
            files[entry.fileName()] = "<folder>";
            continue;
        }
        if (entry.fileName() == QLatin1String(".quarvel-index"))
            continue;   // the record of what was downloaded, not a message
        QFile f(entry.filePath());
        files[entry.fileName()] = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    return files;
}

// Names only, for a readable failure message.
inline QStringList namesOf(const std::map<QString, QByteArray>& files) {
    QStringList names;
    for (const auto& [name, bytes] : files)
        names << name;
    return names;
}

// While it lives no file grows past 16 KB: the kernel refuses (EFBIG once SIGXFSZ is
// ignored), as a full disk refuses a write half-way.
class FileSizeLimit {
public:
    FileSizeLimit() : m_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        rlimit limited{};
        m_set = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        limited = m_saved;
        limited.rlim_cur = 16 * 1024;
        m_set = m_set && ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        if (m_set)
            ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return m_set; }

private:
    rlimit m_saved{};
    void (*m_handler)(int);
    bool m_set = false;
};

}   // namespace downloadtest

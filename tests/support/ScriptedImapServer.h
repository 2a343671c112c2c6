#pragma once
// A fake IMAP server for exact wire cases: listens on 127.0.0.1 (port 0), accepts one
// connection per play() on its own thread and follows a script, line by line:
//   "S: text"  sends text + CRLF          "B:bytes"  sends the bytes as they are
//   "C: line"  expects exactly that client line (a mismatch ends the script)
//   "M: name"  reports that the script got here: waitFor(name) returns, onMarker runs
//   "M"        the same, unnamed (waitForMark)
//   "G: name"  holds until the test calls open(name)
//   "HOLD"     sends nothing more and waits for the client to hang up (a stall that no
//              client time-out can outlast; the end of a script does the same)
//   "W: ms"    pauses: the server's own pace (a trickle), never a test's sync point
//   "X"        hangs up (what the client sent ahead is read first)    "R"  resets (RST)
//   "TLS"      runs the server side of a TLS handshake (after a STARTTLS reply)
//   "H"        half-closes (no more sending), then goes on reading
// Client lines after the end of the script count as mismatches too. Tests wait on markers
// and gates, never on time: bytes a step has sent are in the client's receive queue once
// the step's marker is reported (loopback delivers within the sending call).

#include <QString>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ScriptedImapServer {
public:
    enum class Tls { None, Implicit };
    explicit ScriptedImapServer(Tls tls = Tls::None);
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    quint16 port() const { return m_port; }
    // The throwaway certificate (CN and names: localhost, 127.0.0.1), for the client to trust.
    QString certificateFile() const;

    void play(std::vector<std::string> script);
    // Waits for the script to end and the client to hang up; "" or the first mismatch.
    std::string finish();
    std::vector<std::string> received() const;   // the client's lines, in order
    // Waits until the script has passed its unnamed "M" step; false if it ended first.
    bool waitForMark();
    // A client has connected and not been accepted by a script (so: something was sent).
    bool hasPendingConnection() const;

    // Blocks until the script has passed "M: name"; false if it ended or gave up first.
    bool waitFor(const std::string& marker);
    // Lets a script held at (or later reaching) "G: name" go on.
    void open(const std::string& gate);
    // Runs on the server's thread at each "M:" step (set before play); to reach a window,
    // post to its thread (QMetaObject::invokeMethod with Qt::QueuedConnection).
    std::function<void(const std::string& marker)> onMarker;

private:
    void run(std::vector<std::string> script);
    void fail(const std::string& why);

    Tls m_tls;
    int m_listenFd = -1;
    quint16 m_port = 0;
    QTemporaryDir m_dir;
    struct TlsContext;
    std::unique_ptr<TlsContext> m_context;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    std::string m_failure;
    std::vector<std::string> m_received;
    std::set<std::string> m_markers;
    std::set<std::string> m_openGates;
};

}   // namespace testsupport

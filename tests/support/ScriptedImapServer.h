#pragma once
// A fake IMAP server for exact wire cases: listens on 127.0.0.1 (port 0), accepts one
// connection per play() on its own thread and follows a script, line by line:
//   "S: text"  sends text + CRLF          "B:bytes"  sends the bytes as they are
//   "C: line"  expects exactly that client line (a mismatch ends the script)
//   "W: ms"    stalls                     "X"        hangs up (what the client sent ahead
//                                                    is read first)    "R"  resets (RST)
//   "TLS"      runs the server side of a TLS handshake (after a STARTTLS reply)
//   "H"        half-closes (no more sending), then goes on reading
// Client lines after the end of the script count as mismatches too.

#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>
#include <mutex>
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
    // A client has connected and not been accepted by a script (so: something was sent).
    bool hasPendingConnection() const;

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
    std::string m_failure;
    std::vector<std::string> m_received;
};

}  // namespace testsupport

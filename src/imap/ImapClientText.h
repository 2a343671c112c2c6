#pragma once
// What the client's two files (commands, sign-in) share: the user's texts and the quoting
// of command arguments.

#include "imap/ResponseParser.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <memory>

namespace imap::detail {

inline QString latin(const char* text) {
    return QString::fromLatin1(text);
}

// The described text, then the server's own words on the next line (they may say why).
inline QString byeText(const QByteArray& serverText) {
    QString text =
        latin("Server has gracefully disconnected you, possibly because the connection was idle for too long.");
    if (!serverText.isEmpty())
        text += QStringLiteral("\r\n") + asciiText(serverText);
    return text;
}

inline QByteArray quoted(const QByteArray& bytes) {
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (const char c : bytes) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Clears the busy mark when the command is over, unless the client went away meanwhile.
class BusyScope {
public:
    BusyScope(bool& busy, std::shared_ptr<bool> alive) : m_busy(busy), m_alive(std::move(alive)) { m_busy = true; }
    ~BusyScope() {
        if (*m_alive)
            m_busy = false;
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& m_busy;
    std::shared_ptr<bool> m_alive;
};

}   // namespace imap::detail

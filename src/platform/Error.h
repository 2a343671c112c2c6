#pragma once
// The one exception type that carries a user-visible message.

#include <QString>

#include <exception>
#include <string>

namespace platform {

enum class ErrorKind {
    General,       // reaches the application's general error report; CLI exit 4
    Connect,       // connecting or signing in failed: the error window, CLI exit 3
    Usage,         // a caller's mistake: CLI exit 2
    Interrupted,   // the user asked the CLI to stop (SIGINT/SIGTERM) while it waited: exit 1
    SignInAgain,   // the stored sign-in grant is missing or no longer accepted: CLI exit 3
};

struct Error : std::exception {
    Error(ErrorKind kind, QString userText);
    explicit Error(QString userText) : Error(ErrorKind::General, std::move(userText)) {}

    const char* what() const noexcept override { return m_utf8.c_str(); }

    ErrorKind kind;
    QString userText;   // the exact text the user reads
    // The client closed the connection because the server broke the protocol (a line too
    // long, a flood): connecting again would only meet the same server.
    bool serverBrokeProtocol = false;

private:
    std::string m_utf8;   // what(): UTF-8 copy, for test output and logs of last resort
};

// The text of the general error report: a "." is appended when the last character sorts
// above "." (so "Failed" gets one, "Failed." and "Failed!" do not).
QString generalReportText(const QString& message);

}   // namespace platform

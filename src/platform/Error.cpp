/*
 * Builds errors carrying their text both as QString and as UTF-8, and finishes messages for the
 * general report.
 */
#include "platform/Error.h"

namespace platform {

Error::Error(ErrorKind kind_, QString userText_)
    : kind(kind_), userText(std::move(userText_)), m_utf8(userText.toUtf8().toStdString()) {}

QString generalReportText(const QString& message) {
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

}   // namespace platform

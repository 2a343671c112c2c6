/*
 * Turns what the user enters into a feedback request, sends it to the maker's site and judges the
 * answer. composeFeedbackText trims the message and puts the choice in front, feedbackFields
 * combines that text with the program's identity and an optional address, and sendFeedback posts
 * the fields and reduces the outcome to true or false. The same trimming serves the outgoing
 * message and the reply.
 */
#include "services/Feedback.h"

#include <QRegularExpression>
#include <exception>

namespace services {

QString trimBlanksAndControls(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 32)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 32)
        --end;
    return text.mid(begin, end - begin);
}

bool IsValidEmailAddress(const QString& text) {
    static const QRegularExpression kPattern(QRegularExpression::anchoredPattern(
        QStringLiteral("^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]*[a-zA-Z0-9]+$")));
    return !text.isEmpty() && kPattern.match(text).hasMatch();
}

std::optional<QString> composeFeedbackText(FeedbackChoice choice, const QStringList& messageLines) {
    // Trimming comes before the emptiness test and the choice line, so blank lines alone give
    // nullopt even when a choice was made.
    const QString message = trimBlanksAndControls(messageLines.join(QStringLiteral("\r\n")));
    if (message.isEmpty())
        return std::nullopt;
    switch (choice) {
        case FeedbackChoice::Like:
            return QStringLiteral("I like it!\r") + message;
        case FeedbackChoice::Dislike:
            return QStringLiteral("I dislike it!\r") + message;
        case FeedbackChoice::None:
            break;
    }
    return message;
}

FormFields feedbackFields(const platform::TAppIdentity& identity, const QString& feedbackText, const QString& email) {
    FormFields fields{{QStringLiteral("cmd"), QStringLiteral("feedback")},
                      {QStringLiteral("appname"), identity.AppTitle},
                      {QStringLiteral("version"), identity.AppVersion},
                      {QStringLiteral("feedback"), feedbackText}};
    if (!email.isEmpty())
        fields.push_back({QStringLiteral("email"), email});
    return fields;
}

bool isFeedbackReceived(const QString& reply) {
    return trimBlanksAndControls(reply) == QLatin1String("OK");
}

bool sendFeedback(const QString& makerHost, const FormFields& fields, const QString& caFile) {
    try {
        // No plain HTTP attempt: a failed HTTPS attempt is a failed send.
        const MakerReply reply = postSecure(makerHost, kFeedbackPath, fields, kFeedbackTimeoutMs, caFile);
        // Delivery alone proves little: the secure rules also deliver the body of an error status,
        // so the text has to be checked too.
        return reply.delivered && isFeedbackReceived(reply.text);
    } catch (const std::exception&) {
        return false;   // any error while sending counts as a failed send
    }
}

}   // namespace services

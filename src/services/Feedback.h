#pragma once
// The feedback request: the address check, the text the maker receives, the fields and
// the reading of the reply. The window side is services/ui/FeedbackForm.

#include <QString>
#include <QStringList>
#include <optional>

#include "platform/AppIdentity.h"
#include "services/MakerRequest.h"

namespace services {

inline const QString kFeedbackPath = QStringLiteral("/php/feedback.php");
constexpr int kFeedbackTimeoutMs = 3000;
constexpr int kMaxFeedbackChars = 10000;
constexpr int kMaxEmailChars = 100;

enum class FeedbackChoice { None, Like, Dislike };

// Removes characters of code 32 or less from both ends.
QString trimBlanksAndControls(const QString& text);

// Whole-text match of ^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]*[a-zA-Z0-9]+$
bool IsValidEmailAddress(const QString& text);

// The feedback field: the choice line ("I like it!" or "I dislike it!" and one CR), then
// the message lines joined by CR LF and trimmed. None when the message is empty.
std::optional<QString> composeFeedbackText(FeedbackChoice choice, const QStringList& messageLines);

// cmd, appname, version, feedback, and email only when the address is not empty.
FormFields feedbackFields(const platform::TAppIdentity& identity, const QString& feedbackText, const QString& email);

// The send succeeded exactly when the trimmed reply is "OK".
bool isFeedbackReceived(const QString& reply);

// Sends over HTTPS only (the request carries the user's address); true when the maker's
// site answered "OK". caFile: certificates trusted instead of the system's (tests).
bool sendFeedback(const QString& makerHost, const FormFields& fields, const QString& caFile = {});

}   // namespace services

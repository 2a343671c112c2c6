#pragma once
// Outside text (mailbox names, server texts) made safe to print on a terminal or in a line
// of a report: one function, so every command shows the same name the same way.

#include <QString>

namespace platform {

// The text with every control character escaped ("\t", "\n", "\r", "\x1b") and every
// format or separator character as "\u202e" (bidi overrides and isolates, zero-width
// marks, line and paragraph separators), so a name or a server's text cannot move the
// cursor, forge a line or field of the output, or reorder what a reader sees. With
// keepLineFeeds, LF stays a line break.
QString printable(const QString& text, bool keepLineFeeds = false);

}   // namespace platform

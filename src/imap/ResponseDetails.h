#pragma once
// Details of server lines that the sign-in and the list need beyond the basics of
// ResponseParser: capabilities, [ALERT] texts and LIST attributes. Pure; no I/O.

#include "imap/ResponseReader.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace imap {

// The capabilities a line announces: "* CAPABILITY ..." or a status response carrying a
// "[CAPABILITY ...]" code (greeting, tagged OK). nullopt when the line announces none.
std::optional<QList<QByteArray>> announcedCapabilities(const QByteArray& text);
bool containsCapability(const QList<QByteArray>& capabilities, const QByteArray& capability);

// The text after the status word of a status response ("* OK ...", "C3 NO ..."), code
// included; nullopt when the line is no status response.
std::optional<QByteArray> statusResponseText(const QByteArray& text);
// A status response whose code is ALERT (RFC 3501 7.1: the text must reach the user).
bool isAlert(const QByteArray& text);

// "* LIST (\Noselect ...) ...": true when the attributes say the mailbox cannot be
// selected (\Noselect, or \NonExistent of RFC 5258).
bool listedUnselectable(const ResponseLine& line);

}   // namespace imap

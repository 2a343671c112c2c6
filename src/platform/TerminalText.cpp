#include "platform/TerminalText.h"

#include <QStringView>

namespace platform {
namespace {

bool isControl(char32_t u) {
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

// Invisible characters that change how the text around them is laid out: the bidi
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) among the format
// characters, and the separators that a terminal or viewer may take for a line break.
bool isLayoutChanging(char32_t u) {
    switch (QChar::category(u)) {
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
    }
}

QString escaped(char32_t u) {
    switch (u) {
        case '\t':
            return QStringLiteral("\\t");
        case '\n':
            return QStringLiteral("\\n");
        case '\r':
            return QStringLiteral("\\r");
        default:
            break;
    }
    if (u <= 0xff)
        return QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
    if (u <= 0xffff)
        return QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    return QStringLiteral("\\U%1").arg(uint(u), 8, 16, QLatin1Char('0'));
}

}   // namespace

QString printable(const QString& text, bool keepLineFeeds) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        char32_t u = text.at(i).unicode();
        qsizetype length = 1;
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            u = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            length = 2;
        }
        if ((isControl(u) && !(keepLineFeeds && u == '\n')) || isLayoutChanging(u))
            out += escaped(u);
        else
            out += QStringView(text).sliced(i, length);
        i += length;
    }
    return out;
}

}   // namespace platform

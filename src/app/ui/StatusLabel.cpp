#include "app/ui/StatusLabel.h"

#include <QFontMetrics>
#include <QRegularExpression>
#include <QResizeEvent>

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
    // Rich text only as built below: every character of the status text is escaped.
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setOpenExternalLinks(false);   // the window opens them through its desktop
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

namespace {

// The line as markup: escaped, with each whole https address it still holds made a link
// (one cut by the eliding is not: it would lead elsewhere).
QString withLinks(const QString& line) {
    // Spaces kept as typed: rich text would fold a run of them into one.
    auto escaped = [](const QString& plain) {
        return plain.toHtmlEscaped().replace(QLatin1Char(' '), QStringLiteral("&nbsp;"));
    };
    static const QRegularExpression kAddress(QStringLiteral("https?://[^\\s\"<>\\x{2026}]+"));
    QString html;
    qsizetype at = 0;
    for (const QRegularExpressionMatch& m : kAddress.globalMatch(line)) {
        const bool cut = m.capturedEnd() < line.size() && line.at(m.capturedEnd()) == QChar(0x2026);
        if (cut)
            continue;
        html += escaped(line.mid(at, m.capturedStart() - at));
        const QString address = m.captured().toHtmlEscaped();
        html += QStringLiteral("<a href=\"%1\">%1</a>").arg(address);
        at = m.capturedEnd();
    }
    html += escaped(line.mid(at));
    return QStringLiteral("<qt>") + html;
}

}   // namespace

void StatusLabel::setFullText(const QString& text) {
    m_fullText = text;
    showFitted();
}

QSize StatusLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

QSize StatusLabel::sizeHint() const {
    return {0, QLabel::sizeHint().height()};
}

void StatusLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    showFitted();
}

void StatusLabel::showFitted() {
    // One line: a line break in server text would otherwise grow the 19-pixel bar.
    QString line = m_fullText;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString shown = fontMetrics().elidedText(line, Qt::ElideRight, qMax(0, contentsRect().width()));
    m_shown = shown;
    const QString html = withLinks(shown);
    if (html != text())
        setText(html);
    // A tooltip that looks like markup is rendered as markup; this one is always rich text
    // whose every character is escaped, so server text shows exactly as it came.
    setToolTip(shown == m_fullText ? QString()
                                   : QStringLiteral("<p style='white-space:pre-wrap'>") + m_fullText.toHtmlEscaped() +
                                         QStringLiteral("</p>"));
}

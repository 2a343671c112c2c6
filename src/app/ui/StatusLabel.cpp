#include "app/ui/StatusLabel.h"

#include <QFontMetrics>
#include <QResizeEvent>

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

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
    if (shown != text())
        setText(shown);
    // A tooltip that looks like markup is rendered as markup; this one is always rich text
    // whose every character is escaped, so server text shows exactly as it came.
    setToolTip(shown == m_fullText ? QString()
                                   : QStringLiteral("<p style='white-space:pre-wrap'>") + m_fullText.toHtmlEscaped() +
                                         QStringLiteral("</p>"));
}

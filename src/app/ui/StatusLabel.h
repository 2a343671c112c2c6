#pragma once
// The status bar's one text panel. Its text is never read as markup (mailbox names and
// server words are escaped); a web address in it is a link (linkActivated) and the text can
// be selected. A text wider than the bar is elided with the whole text in the tooltip, so a
// long hint never widens the main window.

#include <QLabel>

class StatusLabel : public QLabel {
    Q_OBJECT

public:
    explicit StatusLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return m_fullText; }
    const QString& shownText() const { return m_shown; }   // as drawn: elided to the bar's width

    // Takes no width of its own: the bar gives it what the window has.
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showFitted();

    QString m_fullText;
    QString m_shown;
};

#pragma once
// The error window of a failed connection attempt: modeless, one per failure, freed when
// closed. The text is shown as plain text; web addresses in it become links that open on
// a left press.

#include "platform/Desktop.h"

#include <QDialog>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTextEdit;
class QTimer;
class QWidget;

class TFormError : public QDialog {
    Q_OBJECT

public:
    // Links open through `desktop`, which outlives the window.
    explicit TFormError(platform::Desktop& desktop, QWidget* parent = nullptr);
    ~TFormError() override;

    void setErrorText(const QString& text);   // CR and CR LF both start a new line
    // Shows "Trust this certificate" beside OK, the text from its top; pressing it runs `trust`
    // and closes the window.
    void offerTrust(std::function<void()> trust);

    QWidget* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QTextEdit* Memo1 = nullptr;
    QWidget* Panel2 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* ButtonTrust = nullptr;   // hidden unless a certificate can be trusted
    QMenu* PopupMenu1 = nullptr;
    QAction* Copy1 = nullptr;
    QTimer* TimerURLclick = nullptr;

public slots:
    void TimerURLclickTimer();
    void Copy1Click();
    void Button1Click();

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormShow();   // link detection on the text already set
    void linkPressed(int position, const QString& href);
    platform::Desktop& m_desktop;
    bool m_busyShown = false;   // our busy pointer is on the override stack
    std::function<void()> m_trust;
};

// Opens a new error window owned by `owner` (the main window) with the text, caret at the
// end, and returns at once. A second window opens offset from the first.
TFormError* ShowErrorWindow(const QString& text, platform::Desktop& desktop, QWidget* owner = nullptr);

#pragma once
// The feedback window: like or dislike, a message, an optional e-mail address, and Send,
// which posts them to the maker's site on the window thread. Frees itself when closed.

#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <functional>

#include "platform/AppIdentity.h"
#include "services/Feedback.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The form's real actions outside itself: the defaults of FeedbackFormSetup.
namespace feedback {
void showMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text);
void beep();
}   // namespace feedback

// What the form takes from outside besides the maker's host; the defaults are the real ones.
struct FeedbackFormSetup {
    // Certificates trusted instead of the system's for the maker's site; empty: the system's.
    QString makerCaFile;
    // A box with one OK button, owned by the form; texts use CR as line break.
    std::function<void(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text)>
        showMessage = feedback::showMessageBox;
    std::function<void()> beep = feedback::beep;
};

class TFeedbackForm : public QDialog {
    Q_OBJECT

public:
    TFeedbackForm(const platform::TAppIdentity& identity, const QString& makerHost, const QIcon& sendIcon,
                  FeedbackFormSetup setup = {}, QWidget* parent = nullptr);

    services::FeedbackChoice choice() const { return m_choice; }

    QWidget* Panel3 = nullptr;
    QLabel* Panel4 = nullptr;   // a panel with a caption: "I like it!"
    QLabel* Image1 = nullptr;
    QLabel* Panel5 = nullptr;   // "I dislike it!"
    QLabel* Image2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QWidget* Panel1 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QWidget* Panel2 = nullptr;
    QPushButton* BitBtn1 = nullptr;

public slots:
    void Image1Click();   // like: Panel4 or its picture
    void Image2Click();   // dislike: Panel5 or its picture
    void BitBtn1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FormCreate(const QIcon& sendIcon);
    void select(services::FeedbackChoice choice);
    void showChoice(QLabel* panel, bool selected);
    void limitMemo();

    platform::TAppIdentity m_identity;
    QString m_makerHost;
    const FeedbackFormSetup m_setup;
    services::FeedbackChoice m_choice = services::FeedbackChoice::None;
};

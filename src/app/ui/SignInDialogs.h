#pragma once
// The two windows of the browser sign-in: the one-time client id setup, and the box shown
// while the browser is out, with the sign-in address for opening it by hand.

#include "auth/OAuthProvider.h"
#include "platform/Desktop.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

// Asks for the client id (and the secret where the provider needs one) that a registration
// with the provider gives. Only for providers whose addresses are known (Google, Microsoft).
class ClientIdDialog : public QDialog {
    Q_OBJECT

public:
    ClientIdDialog(auth::ProviderKind kind, platform::Desktop& desktop, QWidget* parent = nullptr);

    QLabel* LabelExplain = nullptr;
    QLineEdit* EditClientId = nullptr;
    QLineEdit* EditClientSecret = nullptr;   // hidden where the provider asks none
    QPushButton* ButtonOk = nullptr;
    QPushButton* ButtonCancel = nullptr;

    QString clientId() const;
    QString clientSecret() const;
};

// Where to register, and what, per provider; empty for a provider not known by name.
QString registrationAddress(auth::ProviderKind kind);

// Modeless while the sign-in waits; Cancel, Esc and closing it end the wait.
class SignInWaitBox : public QDialog {
    Q_OBJECT

public:
    explicit SignInWaitBox(QWidget* parent = nullptr);

    void setAddress(const QString& address);
    void setState(const QString& state);

    QLabel* LabelState = nullptr;
    QLineEdit* EditAddress = nullptr;   // read-only, selectable
    QPushButton* ButtonCopy = nullptr;
    QPushButton* ButtonCancel = nullptr;

signals:
    void cancelled();

protected:
    void reject() override;   // Esc and the close box
};

/*
 * Builds the two dialogs of the browser sign-in in code, without form files. The setup dialog
 * shows instructions and a registration link for the given provider, keeps OK disabled until an id
 * is typed, and hands the trimmed entries back through its getters. The wait box displays an
 * address and a state text that its owner sets, and reports its dismissal through cancelled().
 * Neither dialog talks to the provider: opening the link is left to the Desktop passed in.
 */
#include "app/ui/SignInDialogs.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

QString registrationAddress(auth::ProviderKind kind) {
    switch (kind) {
        case auth::ProviderKind::Google:
            return QStringLiteral("https://console.cloud.google.com/apis/credentials");
        case auth::ProviderKind::Microsoft:
            return QStringLiteral(
                "https://entra.microsoft.com/#view/Microsoft_AAD_RegisteredApps/ApplicationsListBlade");
        case auth::ProviderKind::Other:
            // Falls through to the empty string, which callers have to expect for a provider
            // without a known page.
            break;
    }
    return {};
}

namespace {

// Tests for Google alone; another kind gets the Microsoft text, so the dialog relies on its caller
// to pass one of those two.
QString explanation(auth::ProviderKind kind) {
    if (kind == auth::ProviderKind::Google)
        return QStringLiteral(
            "Signing in through the browser needs a client id of your own. In the Google Cloud Console, create a "
            "project, enable the Gmail API, set up the OAuth consent screen, then under \"Credentials\" create an "
            "\"OAuth client ID\" of type \"Desktop app\", and type its client id and secret here.");
    return QStringLiteral(
        "Signing in through the browser needs a client id of your own. In the Microsoft Entra admin center, "
        "\"App registrations\", register an application for personal Microsoft accounts with the platform "
        "\"Mobile and desktop applications\" and the redirect URI http://127.0.0.1, add the permissions "
        "IMAP.AccessAsUser.All and offline_access, and type its Application (client) ID here.");
}

}   // namespace

ClientIdDialog::ClientIdDialog(auth::ProviderKind kind, platform::Desktop& desktop, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ClientIdDialog"));
    setWindowTitle(QStringLiteral("Browser Sign-in"));
    // A layout installed on the dialog makes the dialog the parent of the widgets added to it, so
    // they are created without one and deleted with it.
    auto* column = new QVBoxLayout(this);
    LabelExplain = new QLabel(explanation(kind));
    LabelExplain->setObjectName(QStringLiteral("LabelExplain"));
    LabelExplain->setWordWrap(true);
    LabelExplain->setTextFormat(Qt::PlainText);
    LabelExplain->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(LabelExplain);
    const QString address = registrationAddress(kind);
    // One arg() call fills both places of %1, so the link target and the visible text are the same
    // escaped address.
    auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%1</a>").arg(address.toHtmlEscaped()));
    link->setObjectName(QStringLiteral("LabelLink"));
    link->setTextFormat(Qt::RichText);
    link->setWordWrap(true);
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    link->setAccessibleName(QStringLiteral("Where to register"));
    // The lambda keeps a reference, so the Desktop must outlive this dialog. A failed opening is
    // not reported; the address stays readable in the label.
    connect(link, &QLabel::linkActivated, this, [&desktop](const QString& href) { (void)desktop.openAddress(href); });
    column->addWidget(link);

    auto* fields = new QFormLayout;
    EditClientId = new QLineEdit;
    EditClientId->setObjectName(QStringLiteral("EditClientId"));
    EditClientId->setAccessibleName(QStringLiteral("Client ID"));
    EditClientSecret = new QLineEdit;
    EditClientSecret->setObjectName(QStringLiteral("EditClientSecret"));
    EditClientSecret->setAccessibleName(QStringLiteral("Client Secret"));
    // The ampersand makes Alt+C jump to the field, since addRow() ties the label to it as its
    // buddy.
    fields->addRow(QStringLiteral("&Client ID:"), EditClientId);
    if (kind == auth::ProviderKind::Google)   // Google asks installed apps for a secret too; not confidential
        fields->addRow(QStringLiteral("Client &Secret:"), EditClientSecret);
    else
        EditClientSecret->hide();
    column->addLayout(fields);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ButtonOk = buttons->button(QDialogButtonBox::Ok);
    ButtonCancel = buttons->button(QDialogButtonBox::Cancel);
    // textChanged fires on a change and not for the initially empty field, so the button has to
    // start disabled.
    ButtonOk->setEnabled(false);
    // Trims just as clientId() does: three blanks leave OK disabled, so an id accepted through the
    // button is never empty.
    connect(EditClientId, &QLineEdit::textChanged, this,
            [this](const QString& text) { ButtonOk->setEnabled(!text.trimmed().isEmpty()); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
    resize(460, sizeHint().height());
}

QString ClientIdDialog::clientId() const {
    return EditClientId->text().trimmed();
}

QString ClientIdDialog::clientSecret() const {
    // isHidden() and not isVisible(): once the dialog has closed, its fields are no longer
    // visible, and a typed secret would be lost. A field hidden by the constructor gives an empty
    // secret.
    return EditClientSecret->isHidden() ? QString() : EditClientSecret->text().trimmed();
}

SignInWaitBox::SignInWaitBox(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("SignInWaitBox"));
    setWindowTitle(QStringLiteral("Browser Sign-in"));
    setModal(false);
    auto* column = new QVBoxLayout(this);
    LabelState = new QLabel;
    LabelState->setObjectName(QStringLiteral("LabelState"));
    LabelState->setWordWrap(true);
    LabelState->setTextFormat(Qt::PlainText);
    column->addWidget(LabelState);
    auto* row = new QHBoxLayout;
    EditAddress = new QLineEdit;
    EditAddress->setObjectName(QStringLiteral("EditAddress"));
    EditAddress->setReadOnly(true);   // still selectable and copyable
    EditAddress->setAccessibleName(QStringLiteral("Sign-in address"));
    EditAddress->setAccessibleDescription(QStringLiteral("Open this address in a browser to sign in"));
    EditAddress->setMinimumWidth(360);
    ButtonCopy = new QPushButton(QStringLiteral("&Copy"));
    ButtonCopy->setObjectName(QStringLiteral("ButtonCopy"));
    ButtonCopy->setAccessibleDescription(QStringLiteral("Copy the sign-in address"));
    // Push buttons in a QDialog are auto-default, so Enter could otherwise trigger the copy.
    ButtonCopy->setAutoDefault(false);
    connect(ButtonCopy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(EditAddress->text()); });
    row->addWidget(EditAddress, 1);
    row->addWidget(ButtonCopy);
    column->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    ButtonCancel = buttons->button(QDialogButtonBox::Cancel);
    ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
    // Connected to the overridden reject(), so the button takes the same path as Esc and the close
    // box.
    connect(buttons, &QDialogButtonBox::rejected, this, &SignInWaitBox::reject);
    column->addWidget(buttons);
}

void SignInWaitBox::setAddress(const QString& address) {
    EditAddress->setText(address);
    // setText() leaves the cursor at the end, which would scroll a long address to its tail;
    // position 0 shows its beginning.
    EditAddress->setCursorPosition(0);
}

void SignInWaitBox::setState(const QString& state) {
    LabelState->setText(state);
}

// Emits before the base class hides the box, so directly connected slots run while it is still
// open. Code that ends the box after a successful sign-in should use hide() or accept(), which
// emit nothing; close() on a visible box comes through here and counts as a cancel.
void SignInWaitBox::reject() {
    emit cancelled();
    QDialog::reject();
}

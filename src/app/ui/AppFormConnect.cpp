// Connect and Disconnect (Button1), the client's disconnection handler, and the close.
#include "app/ui/AppForm.h"

#include "app/ui/Images.h"
#include "app/Choices.h"
#include "app/SignInSettings.h"
#include "auth/BrowserSignIn.h"
#include "connection/ConnectAndList.h"
#include "connection/TokenSignIn.h"
#include "connection/ui/FormError.h"
#include "imap/ImapClient.h"
#include "platform/Error.h"
#include "platform/PasswordProtector.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <algorithm>

std::unique_ptr<imap::ImapClient> TAppForm::createImapClient() {
    auto client = std::make_unique<imap::ImapClient>(&TAppForm::pumpEvents, m_setup.transports);
    client->setTimeouts(imap::kConnectTimeoutMs, imap::kReadTimeoutMs);
    client->onDisconnected = [this] { IdIMAP41Disconnected(); };
    client->setTrustedCertificates([this](const QString& host, quint16 port) {
        const std::optional<QByteArray> pin = app::readCertificatePin(m_settings, host, port);
        return pin ? QList<QByteArray>{*pin} : QList<QByteArray>{};
    });
    // RFC 3501 7.1: an [ALERT] text must reach the user. It arrives while a command waits,
    // so the box is not modal: nothing here blocks or starts another command.
    client->onAlert = [this](const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Warning"), text, QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
    };
    return client;
}

void TAppForm::Button1Click() {
    if (Button1->text() != QLatin1String("Connect")) {
        IdIMAP41->disconnect();
        Label8->show();
        ListView1->hide();
        ListView1->clear();
        Button1->setText(QStringLiteral("Connect"));
        Button1->setIcon(images::icon(images::Connect));
        Button2->setEnabled(false);
        setStatusText(QStringLiteral("Disconnected"));
        QApplication::beep();
        return;
    }
    // Re-entrancy: events are pumped while the client waits, so this handler can run again
    // before the first attempt has ended; that click is ignored.
    if (m_connecting || IdIMAP41->connected())
        return;
    // Connect while a lookup runs cancels it and connects with what the fields hold then;
    // otherwise an address not looked up yet is looked up first (Esc cancels both).
    if (m_lookingUp)
        return cancelLookup(true);
    if (!lookUpSettings())
        return;
    m_connecting = true;
    m_closed = false;
    setBusy(true);
    imap::ConnectionSettings settings;
    settings.host = Edit1->text();
    settings.port = SpinEdit1->value();
    settings.user = Edit2->text();
    settings.password = Edit3->text();
    settings.tls = app::tlsChoiceAt(ComboBox1->currentIndex()).mode;
    settings.ssl = app::sslChoiceAt(ComboBox2->currentIndex()).method;
    const QString email = EditEmail->text();
    try {
        const std::vector<connection::MailboxRow> rows =
            ComboBoxSignIn->currentText() == app::signInCaption(app::SignInMethod::Browser)
                ? connectThroughBrowser(settings, email)
                : connection::ConnectAndList(*IdIMAP41, settings, CheckBox3->isChecked(), CheckBox4->isChecked());
        connectedAccount = {settings.host, settings.port, settings.user};
        ListView1->clear();   // rows go in while the list is hidden
        for (const connection::MailboxRow& row : rows) {
            auto* item = new QTreeWidgetItem(ListView1,
                                             {row.name, row.count ? QString::number(*row.count) : QStringLiteral("-")});
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            item->setCheckState(0, row.ticked ? Qt::Checked : Qt::Unchecked);
        }
        Label8->hide();
        ListView1->show();
        Button1->setText(QStringLiteral("Disconnect"));
        Button1->setIcon(images::icon(images::Disconnect));
        Button2->setEnabled(true);
        setStatusText(QStringLiteral("Connected"));
        QApplication::beep();
    } catch (const platform::Error& e) {
        // The client has closed the connection; the list goes too, so both agree.
        ListView1->clear();
        if (!m_closed) {
            TFormError* window = ShowErrorWindow(connection::ConnectErrorText(e.userText, email), m_desktop, this);
            if (const auto& failure = IdIMAP41->certificateFailure()) {
                // Trusting stores a pin for exactly this certificate at this host and port.
                window->offerTrust([this, failure = *failure] {
                    reportingFailures([&] {
                        app::writeCertificatePin(m_settings, failure.host, failure.port, failure.certificate.sha256);
                    });
                    setStatusText(QStringLiteral("Certificate trusted. Connect again to use it."));
                });
            }
        }
    }
    setBusy(false);   // after the error window has opened
    m_connecting = false;
}

std::vector<connection::MailboxRow> TAppForm::connectThroughBrowser(const imap::ConnectionSettings& settings,
                                                                    const QString& email) {
    // Refused before the browser opens: the token it would bring could not be used.
    if (const QString refusal = imap::tokenRefusal(settings.tls); !refusal.isEmpty())
        throw platform::Error(platform::ErrorKind::Connect, refusal);
    const auth::OAuthProvider provider = app::providerFor(m_settings, email);
    if (const QString missing = auth::missingSetupText(provider); !missing.isEmpty())
        throw platform::Error(platform::ErrorKind::Connect, missing);
    if (m_tokensFor.compare(email, Qt::CaseInsensitive) != 0) {
        m_tokens = {};
        m_tokensFor = email;
        m_tokens.refreshToken = app::readRefreshToken(m_settings, email, platform::PasswordProtector::forCurrentUser());
    }
    auto browser = [&](const QString& status) {
        setStatusText(status);
        auth::BrowserSignInHooks hooks;
        hooks.openBrowser = [this](const QString& address) { return m_desktop.openAddress(address); };
        hooks.pump = &TAppForm::pumpEvents;
        hooks.cancelled = [this] { return m_closed; };
        m_tokens = auth::signInWithBrowser(provider, email, hooks);
        setStatusText(QString());
    };
    std::vector<connection::MailboxRow> rows;
    auto connect = [&](const imap::ConnectionSettings& s) {
        rows = connection::ConnectAndList(*IdIMAP41, s, CheckBox3->isChecked(), CheckBox4->isChecked());
    };
    // A refresh waits like the browser step: the window answers, closing it ends the wait.
    const auth::TokenWait wait(&TAppForm::pumpEvents, [this] { return m_closed; });
    // A grant from the browser is kept only once the server has taken it for this account:
    // anything else (a refusal, a failed connection) discards it, so it is never stored.
    bool fromBrowser = false;
    try {
        if (m_tokens.refreshToken.isEmpty() && m_tokens.accessToken.isEmpty()) {
            browser(QStringLiteral("Sign in in the browser window that has opened..."));
            fromBrowser = true;
        }
        if (connection::connectWithTokens(*IdIMAP41, settings, provider, m_tokens, wait, connect) ==
            connection::TokenSignIn::SignInAgain) {
            // The stored grant was refused: the browser once more, saying why.
            m_tokens = {};
            keepRefreshToken();
            browser(auth::signInAgainText());
            fromBrowser = true;
            if (connection::connectWithTokens(*IdIMAP41, settings, provider, m_tokens, wait, connect) ==
                connection::TokenSignIn::SignInAgain)
                throw platform::Error(platform::ErrorKind::Connect, auth::signInAgainText());
        }
    } catch (...) {
        if (fromBrowser)
            m_tokens = {};
        throw;
    }
    keepRefreshToken();
    return rows;
}

void TAppForm::IdIMAP41Disconnected() {
    Button2->setEnabled(false);
}

void TAppForm::FormClose() {
    m_closed = true;
    IdIMAP41->disconnect();   // LOGOUT when idle; while a command waits, just closes
}

// Connect and Disconnect (Button1), the client's disconnection handler, and the close.
#include "app/ui/AppForm.h"

#include "app/ui/Images.h"
#include "app/ui/SignInDialogs.h"
#include "app/Choices.h"
#include "app/SignInSettings.h"
#include "auth/BrowserSignIn.h"
#include "connection/ConnectAndList.h"
#include "connection/TokenSignIn.h"
#include "connection/ui/FormError.h"
#include "download/ImapMessageSource.h"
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
    auto client = std::make_unique<imap::ImapClient>([this] { pumpOrStop(); }, m_setup.transports);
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

void TAppForm::pumpOrStop() {
    pumpEvents();
    // Thrown here, between the client's waits and outside any event handler, so the waiting
    // call unwinds as the CLI's signal stop does: requests dropped, no error box.
    if (m_stopRequested) {
        throw platform::Error(platform::ErrorKind::Interrupted, QStringLiteral("Stopped."));
    }
}

void TAppForm::stopWaiting() {
    if (!waiting())
        return;
    m_stopRequested = true;
    if (m_endWait)
        m_endWait();
}

void TAppForm::showNotConnected(const QString& status) {
    Label8->show();
    ListView1->hide();
    ListView1->clear();
    Button1->setText(QStringLiteral("Connect"));
    Button1->setIcon(images::icon(images::Connect));
    Button2->setEnabled(false);
    setStatusText(status);
}

void TAppForm::followSignIn() {
    Edit3->setEnabled(ComboBoxSignIn->currentText() != app::signInCaption(app::SignInMethod::Browser));
}

void TAppForm::Button1Click() {
    if (Button1->text() != QLatin1String("Connect")) {
        if (waiting()) {
            stopWaiting();   // the connect or the run ends the connection itself as it unwinds
            return;
        }
        IdIMAP41->disconnect();
        showNotConnected(QStringLiteral("Disconnected"));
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
    const bool browser = ComboBoxSignIn->currentText() == app::signInCaption(app::SignInMethod::Browser);
    if (!browser && Edit3->text().isEmpty()) {
        // Caught here: the server's answer to an empty LOGIN says nothing useful.
        setStatusText(QStringLiteral("Type the password."));
        Edit3->setFocus(Qt::OtherFocusReason);
        QApplication::beep();
        return;
    }
    if (browser && !ensureClientId(EditEmail->text()))
        return;
    connectNow();
}

void TAppForm::connectNow() {
    m_connecting = true;
    m_closed = false;
    m_stopRequested = false;
    setBusy(true);
    imap::ConnectionSettings settings;
    settings.host = Edit1->text();
    settings.port = SpinEdit1->value();
    settings.user = Edit2->text();
    settings.password = Edit3->text();
    settings.tls = app::tlsChoiceAt(ComboBox1->currentIndex()).mode;
    settings.ssl = app::sslChoiceAt(ComboBox2->currentIndex()).method;
    const QString email = EditEmail->text();
    const QString statusBefore = statusText();
    // While it waits, Button1 reads "Disconnect" and ends the wait, as Esc does.
    Button1->setText(QStringLiteral("Disconnect"));
    Button1->setIcon(images::icon(images::Disconnect));
    setStatusText(QStringLiteral("Connecting to %1...").arg(settings.host));
    try {
        const bool browser = ComboBoxSignIn->currentText() == app::signInCaption(app::SignInMethod::Browser);
        const std::vector<connection::MailboxRow> rows =
            browser ? connectThroughBrowser(settings, email)
                    : connection::ConnectAndList(*IdIMAP41, settings, CheckBox3->isChecked(), CheckBox4->isChecked());
        if (m_stopRequested)   // stopped just as the list came in: it is not shown
            throw platform::Error(platform::ErrorKind::Interrupted, QStringLiteral("Stopped."));
        connectedAccount = {settings.host, settings.port, settings.user};
        if (auto* source = dynamic_cast<download::ImapMessageSource*>(messageSource.get()))
            source->reconnectWith = [this, settings, browser, email] { reconnectAs(settings, browser, email); };
        ListView1->clear();   // rows go in while the list is hidden
        for (const connection::MailboxRow& row : rows) {
            auto* item = new QTreeWidgetItem(ListView1,
                                             {row.name, row.count ? QString::number(*row.count) : QStringLiteral("-")});
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            item->setCheckState(0, row.ticked ? Qt::Checked : Qt::Unchecked);
        }
        Label8->hide();
        ListView1->show();
        Button2->setEnabled(true);
        setStatusText(QStringLiteral("Connected"));
        QApplication::beep();
    } catch (const platform::Error& e) {
        // The client has closed the connection; the list goes too, so both agree.
        const bool stopped = m_stopRequested || e.kind == platform::ErrorKind::Interrupted;
        if (IdIMAP41->connected())
            IdIMAP41->disconnect();
        showNotConnected(stopped ? QStringLiteral("Disconnected") : statusBefore);
        if (!m_closed && !stopped) {
            TFormError* window = ShowErrorWindow(connection::ConnectErrorText(e.userText, email), m_desktop, this);
            if (const auto& failure = IdIMAP41->certificateFailure()) {
                // Trusting stores a pin for exactly this certificate at this host and port,
                // then connects again at once (after the error window has gone).
                window->offerTrust([this, failure = *failure] {
                    reportingFailures([&] {
                        app::writeCertificatePin(m_settings, failure.host, failure.port, failure.certificate.sha256);
                    });
                    QMetaObject::invokeMethod(this, &TAppForm::Button1Click, Qt::QueuedConnection);
                });
            }
        }
    }
    m_stopRequested = false;
    setBusy(false);   // after the error window has opened
    m_connecting = false;
}

bool TAppForm::ensureClientId(const QString& email) {
    const auth::OAuthProvider provider = app::providerFor(m_settings, email);
    if (auth::missingSetupText(provider).isEmpty() || provider.kind == auth::ProviderKind::Other)
        return true;   // set up already; or a provider only the settings can describe, which Connect explains
    ClientIdDialog dialog(provider.kind, m_desktop, this);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    reportingFailures([&] {
        m_settings.WriteString(app::keys::OAuthClientId, dialog.clientId());
        if (!dialog.clientSecret().isEmpty())
            m_settings.WriteString(app::keys::OAuthClientSecret, dialog.clientSecret());
    });
    return true;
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
        // The address stays on screen the whole wait, so it can be opened by hand.
        SignInWaitBox box(this);
        box.setState(status);
        connect(&box, &SignInWaitBox::cancelled, this, &TAppForm::stopWaiting);
        auth::BrowserSignInHooks hooks;
        hooks.showAddress = [&box](const QString& address) {
            box.setAddress(address);
            box.show();
        };
        hooks.openBrowser = [this, &box](const QString& address) {
            if (m_desktop.openAddress(address))
                return true;
            const QString none =
                QStringLiteral("No web browser could be opened. Open this address in a browser to sign in:");
            box.setState(none);
            setStatusText(none);
            return false;
        };
        hooks.pump = [this] { pumpOrStop(); };
        hooks.cancelled = [this] { return m_closed || m_stopRequested; };
        m_tokens = auth::signInWithBrowser(provider, email, hooks);
        setStatusText(QStringLiteral("Connecting to %1...").arg(settings.host));
    };
    std::vector<connection::MailboxRow> rows;
    auto connect = [&](const imap::ConnectionSettings& s) {
        rows = connection::ConnectAndList(*IdIMAP41, s, CheckBox3->isChecked(), CheckBox4->isChecked());
    };
    // A refresh waits like the browser step: the window answers, closing it ends the wait.
    const auth::TokenWait wait([this] { pumpOrStop(); }, [this] { return m_closed || m_stopRequested; });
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

// A download lost its connection: the same settings and sign-in again, no mailbox list.
void TAppForm::reconnectAs(const imap::ConnectionSettings& settings, bool browser, const QString& email) {
    if (!browser) {
        IdIMAP41->connectAndLogin(settings);
        return;
    }
    const auth::OAuthProvider provider = app::providerFor(m_settings, email);
    const auth::TokenWait wait([this] { pumpOrStop(); }, [this] { return m_closed || m_stopRequested; });
    if (connection::connectWithTokens(*IdIMAP41, settings, provider, m_tokens, wait,
                                      [this](const imap::ConnectionSettings& s) { IdIMAP41->connectAndLogin(s); }) ==
        connection::TokenSignIn::SignInAgain)
        throw platform::Error(platform::ErrorKind::Connect, auth::signInAgainText());
    keepRefreshToken();
}

void TAppForm::IdIMAP41Disconnected() {
    Button2->setEnabled(false);
}

void TAppForm::FormClose() {
    m_closed = true;
    IdIMAP41->disconnect();   // LOGOUT when idle; while a command waits, just closes
}

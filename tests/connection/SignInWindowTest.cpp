// The window's newer ways in, against a Dovecot with a self-signed certificate that checks
// OAuth2 tokens with a local authorization server: "Trust this certificate" in the error
// window, and "Sign-in: Browser" through a stand-in browser.
#include "app/SignInSettings.h"
#include "app/ui/AppForm.h"
#include "app/ui/SignInDialogs.h"
#include "connection/ui/FormError.h"

#include "AuthorizationServerStub.h"
#include "OAuthDovecotSuite.h"
#include "DialogCloser.h"
#include "DovecotFixture.h"
#include "FakeDesktop.h"
#include "WindowTestSetup.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollBar>
#include <QTest>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

using testsupport::DovecotFixture;

// Closed windows stay in the top-level list until their deferred delete runs, so only visible ones
// count. The pointers are not owned and go stale once those deletes are delivered.
std::vector<TFormError*> errorWindows() {
    std::vector<TFormError*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* e = qobject_cast<TFormError*>(w); e && e->isVisible())
            found.push_back(e);
    return found;
}

// Drives the main window through its widgets against the suite's Dovecot server and authorization
// stub. The form is declared last so that it is destroyed first, while the desktop it refers to
// and the browser behind the desktop's hook still exist.
class SignInWindowTest : public testsupport::OAuthDovecotSuite<SignInWindowTest, true> {
protected:
    void SetUp() override {
        QUARVEL_REQUIRE_DOVECOT(s_dovecot, s_why);
        // The raw 32 bytes serve as the stored pin, and their hex form is what the error window is
        // expected to show.
        sha = QCryptographicHash::hash(s_dovecot->certificateDer(), QCryptographicHash::Sha256);
        form = std::make_unique<TAppForm>(desktop, testsupport::windowSetup());
        form->show();
        desktop.onOpenAddress = browser.opener();
        form->IdIMAP41->setTimeouts(5000, 5000);
        // The form must exist by now, because ini() asks it where the settings are. The endpoints
        // are written before any Connect, so the sign-in goes to the local stub.
        ini().WriteString(QStringLiteral("OAuthAuthorizeUrl"), s_stub->authorizeUrl());
        ini().WriteString(QStringLiteral("OAuthTokenUrl"), s_stub->tokenUrl());
        ini().WriteString(QStringLiteral("OAuthScope"), QStringLiteral("imap offline_access"));
        ini().WriteString(QStringLiteral("OAuthClientId"), QString::fromStdString(s_stub->clientId()));
        // The address is entered before the server fields because changing it can alter other
        // choices in the window. Whatever it sets for host, port or user is then overwritten with
        // the local server's values.
        form->EditEmail->setText(QStringLiteral("quarvel@example.com"));
        form->CheckBox2->setChecked(true);
        form->Edit1->setText(s_dovecot->host());
        form->SpinEdit1->setValue(s_dovecot->tlsPort());
        form->ComboBox1->setCurrentIndex(1);
        form->Edit2->setText(s_dovecot->user());
    }
    void TearDown() override {
        for (TFormError* w : errorWindows())
            w->close();
        // The form is still null if SetUp left before creating it. Otherwise the connection is
        // dropped before the window that owns the client goes away.
        if (form)
            form->IdIMAP41->disconnect();
        form.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Uses the remembered path, since ini() would dereference the form that has just been
        // reset.
        QFile::remove(app::TSettingsIni(settingsPath).path());   // the next test starts afresh
    }
    // Also remembers the path for TearDown, which needs it after the form is gone. SetUp calls
    // this, so the path is known before any test body starts.
    app::TSettingsIni ini() {
        settingsPath = form->settingsLocation().SettingsPath;
        return app::TSettingsIni(settingsPath);
    }
    // Reads the raw bytes from disk so that tests can check exact keys, stored forms and CR LF
    // endings. A file that cannot be opened reads as empty.
    QByteArray fileText() {
        QFile file(ini().path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void useBrowser() { form->ComboBoxSignIn->setCurrentText(QStringLiteral("Browser")); }
    // Upper-case hex with colons between the bytes: a byte 0x0a appears as "0A", and 32 bytes give
    // 64 digits and 31 colons, 95 characters in all.
    QString fingerprint() const { return QString::fromLatin1(sha.toHex(':').toUpper()); }

    QByteArray sha;
    QString settingsPath;
    testsupport::TestBrowser browser;
    testsupport::FakeDesktop desktop;
    std::unique_ptr<TAppForm> form;
};

}   // namespace

TEST_F(SignInWindowTest, TrustThisCertificateThenConnect) {
    form->Edit3->setText(s_dovecot->password());
    // No pin is stored yet, so the self-signed certificate must stop this attempt. click() returns
    // after the failure, with the error window already open.
    form->Button1->click();
    std::vector<TFormError*> windows = errorWindows();
    ASSERT_EQ(windows.size(), 1u);
    const QString text = windows[0]->Memo1->toPlainText();
    EXPECT_TRUE(text.contains(QLatin1String("SHA-256 fingerprint: ") + fingerprint())) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("Subject: CN=localhost"))) << text.toStdString();
    ASSERT_TRUE(windows[0]->ButtonTrust->isVisible());
    EXPECT_EQ(windows[0]->ButtonTrust->text(), QStringLiteral("Trust this certificate"));
    // The window opens at its reason, not scrolled to the end.
    EXPECT_EQ(windows[0]->Memo1->textCursor().position(), 0);
    EXPECT_EQ(windows[0]->Memo1->verticalScrollBar()->value(), 0);
    windows[0]->ButtonTrust->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(errorWindows().empty());
    // The key carries both host and port, so the pin holds for that one endpoint. Matching up to
    // the line end proves that nothing follows the fingerprint.
    EXPECT_TRUE(fileText().contains(
        QStringLiteral("TrustedCertificate_localhost_%1=%2\r\n").arg(s_dovecot->tlsPort()).arg(fingerprint()).toUtf8()))
        << fileText().constData();

    // Trusting connects again at once: the retry is posted, so it runs once events are taken.
    QCoreApplication::sendPostedEvents(form.get(), QEvent::MetaCall);
    // The retry ran to its end inside the sendPostedEvents call, with the password still in Edit3,
    // so the result can be read straight away.
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Disconnect"));
    EXPECT_EQ(form->statusText(), QStringLiteral("Connected"));
    EXPECT_TRUE(errorWindows().empty());
}

TEST_F(SignInWindowTest, AChangedCertificateFailsAgainShowingBothFingerprints) {
    app::TSettingsIni settings = ini();
    // A pin of the right length for SHA-256 that differs from the server's: it is displayed as
    // "11" 32 times, joined by colons.
    const QByteArray earlier = QByteArray(32, '\x11');
    app::writeCertificatePin(settings, s_dovecot->host(), s_dovecot->tlsPort(), earlier);
    form->Edit3->setText(s_dovecot->password());
    form->Button1->click();
    const std::vector<TFormError*> windows = errorWindows();
    ASSERT_EQ(windows.size(), 1u);
    const QString text = windows[0]->Memo1->toPlainText();
    EXPECT_TRUE(
        text.contains(QLatin1String("The server's certificate has changed since you trusted it.\nTrusted SHA-256 "
                                    "fingerprint: ") +
                      QString::fromLatin1(earlier.toHex(':').toUpper())))
        << text.toStdString();
    // This cannot be satisfied by the trusted line checked above, because the digits after the
    // same label differ. The current fingerprint must appear as well.
    EXPECT_TRUE(text.contains(QLatin1String("SHA-256 fingerprint: ") + fingerprint())) << text.toStdString();
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Connect"));
}

TEST_F(SignInWindowTest, BrowserSignInKeepsTheGrantLikeThePassword) {
    app::TSettingsIni settings = ini();
    // Pinning the certificate first keeps the certificate error out of the way, so the test gets
    // as far as the sign-in itself.
    app::writeCertificatePin(settings, s_dovecot->host(), s_dovecot->tlsPort(), sha);
    useBrowser();
    form->CheckBox1->setChecked(true);
    form->Button1->click();
    // The streamed message is evaluated only when the assertion fails, so the index is never
    // applied to an empty list.
    ASSERT_TRUE(errorWindows().empty()) << errorWindows()[0]->Memo1->toPlainText().toStdString();
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Disconnect"));
    EXPECT_GT(form->ListView1->topLevelItemCount(), 0);
    EXPECT_EQ(browser.visited().size(), 1u);
    // The refresh token must be stored in the form that starts with {QVP1}. The second check is
    // case-sensitive and includes the hyphen, so the key name RefreshToken does not trip it.
    EXPECT_TRUE(fileText().contains("RefreshToken={QVP1}")) << fileText().constData();
    EXPECT_FALSE(fileText().contains("refresh-"));

    // The grant is revoked: the next Connect says so and goes through the browser again.
    form->Button1->click();   // Disconnect
    // Revoked while disconnected, so the next Connect starts with a kept grant that the stub
    // refuses.
    s_stub->revokeAll();
    // What the status bar said each time the browser was opened.
    QStringList statuses;
    const auto open = browser.opener();
    // The status is noted before the address is passed on, because the sign-in then proceeds and
    // the status text changes. The original opener is kept in a variable so that the wrapper still
    // completes the sign-in.
    desktop.onOpenAddress = [&](const QString& address) {
        statuses << form->statusText();
        return open(address);
    };
    form->Button1->click();
    ASSERT_TRUE(errorWindows().empty()) << errorWindows()[0]->Memo1->toPlainText().toStdString();
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Disconnect"));
    // visited() accumulates over the whole test: one visit from the first Connect and one from
    // this one.
    EXPECT_EQ(browser.visited().size(), 2u);
    EXPECT_EQ(
        statuses,
        QStringList{QStringLiteral("The sign-in has expired or was revoked. Sign in again through the browser.")});

    // Unticking "Save Password" takes the refresh token out of the file.
    form->CheckBox1->setChecked(false);
    // The key stays in the file with an empty value, hence the line end directly after the equals
    // sign.
    EXPECT_TRUE(fileText().contains("RefreshToken=\r\n")) << fileText().constData();

    // So does unticking in a later run, before any browser sign-in.
    form->CheckBox1->setChecked(true);
    // Ticking again writes the grant that the window still holds, without a new sign-in. The steps
    // below need it in the file, so a miss ends the test here.
    ASSERT_TRUE(fileText().contains("RefreshToken={QVP1}"));
    form->IdIMAP41->disconnect();
    // The new window is built before the assignment destroys the old one, so both exist for a
    // moment; the old connection is closed beforehand. The new window has only the settings file
    // to learn of the tick and the grant from.
    form = std::make_unique<TAppForm>(desktop, testsupport::windowSetup());
    EXPECT_TRUE(form->CheckBox1->isChecked());
    form->CheckBox1->setChecked(false);
    EXPECT_TRUE(fileText().contains("RefreshToken=\r\n")) << fileText().constData();
}

TEST_F(SignInWindowTest, WithoutAClientIdConnectAsksForItStoresItAndGoesOn) {
    app::TSettingsIni settings = ini();
    app::writeCertificatePin(settings, s_dovecot->host(), s_dovecot->tlsPort(), sha);
    // Blanks the client id that SetUp stored, so that Connect has to ask for one.
    ini().WriteString(QStringLiteral("OAuthClientId"), QString());
    form->EditEmail->setText(QStringLiteral("quarvel@outlook.com"));   // Microsoft: starts on "Browser"
    // The server fields are set again after the new address, so that the connection still goes to
    // the local server.
    form->Edit1->setText(s_dovecot->host());
    form->SpinEdit1->setValue(s_dovecot->tlsPort());
    form->ComboBox1->setCurrentIndex(1);
    form->Edit2->setText(s_dovecot->user());
    ASSERT_EQ(form->ComboBoxSignIn->currentText(), QStringLiteral("Browser"));

    // Cancel: nothing is stored, no browser, no error.
    {
        QString explained;
        // Must be in place before the click, because the dialog is answered while click() is still
        // running. The inner scope ends this closer before the second one, which accepts, is
        // created.
        testsupport::DialogCloser cancel(
            [&](QDialog& d) {
                if (auto* dialog = qobject_cast<ClientIdDialog*>(&d))
                    explained = dialog->LabelExplain->text() + QLatin1Char('|') +
                                dialog->findChild<QLabel*>(QStringLiteral("LabelLink"))->text();
            },
            testsupport::DialogCloser::Answer::Reject);
        form->Button1->click();
        EXPECT_TRUE(explained.contains(QLatin1String("Application (client) ID"))) << explained.toStdString();
        EXPECT_TRUE(explained.contains(QLatin1String("https://entra.microsoft.com/"))) << explained.toStdString();
    }
    EXPECT_TRUE(browser.visited().empty());
    EXPECT_TRUE(errorWindows().empty());
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Connect"));
    // Looks for the id itself, since the key may well be present with an empty value.
    EXPECT_FALSE(fileText().contains(QByteArray::fromStdString("OAuthClientId=" + s_stub->clientId())));

    // OK with the id typed: kept under its key, and the sign-in goes on through the browser.
    bool secretAsked = true;
    testsupport::DialogCloser type([&](QDialog& d) {
        if (auto* dialog = qobject_cast<ClientIdDialog*>(&d)) {
            // isVisibleTo asks whether the field would show along with its dialog, so the answer
            // does not depend on the dialog being on screen at that moment.
            secretAsked = dialog->EditClientSecret->isVisibleTo(dialog);
            dialog->EditClientId->setText(QString::fromStdString(s_stub->clientId()));
        }
    });
    form->Button1->click();
    ASSERT_TRUE(errorWindows().empty()) << errorWindows()[0]->Memo1->toPlainText().toStdString();
    EXPECT_FALSE(secretAsked);   // Microsoft asks no secret of installed apps
    EXPECT_TRUE(fileText().contains(QByteArray::fromStdString("OAuthClientId=" + s_stub->clientId() + "\r\n")))
        << fileText().constData();
    EXPECT_EQ(browser.visited().size(), 1u);
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Disconnect"));
}

// The box that waits for the browser: the address to open by hand, Copy, and three ways out.
TEST_F(SignInWindowTest, TheWaitBoxShowsTheAddressAndCancels) {
    useBrowser();
    // Three ways to end the same wait. The last one presses the form's own button a second time,
    // while the first click on it has not yet returned.
    const struct {
        const char* name;
        std::function<void(SignInWaitBox&)> cancel;
    } kCases[] = {
        {"Cancel", [](SignInWaitBox& box) { box.ButtonCancel->click(); }},
        {"Esc", [](SignInWaitBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }},
        {"Disconnect", [this](SignInWaitBox&) { form->Button1->click(); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a callback that never ran leaves them empty and the checks below
        // fail.
        QString state, shown, copied, status;
        // The inner call is queued so that it runs after the hook has returned false and the
        // window has reacted. Its references to locals stay valid because the outer click() does
        // not return until the wait is over. The address is copied, since the parameter may be
        // gone by then.
        desktop.onOpenAddress = [&](const QString& address) {
            // No browser here; once the window has said so, the user reads the box and leaves.
            QMetaObject::invokeMethod(
                form.get(),
                [&, address] {
                    auto* box = form->findChild<SignInWaitBox*>();
                    ASSERT_NE(box, nullptr);
                    ASSERT_TRUE(box->isVisible());
                    state = box->LabelState->text();
                    // Keeps the text that was really shown when it differs, so that a failure
                    // prints it.
                    shown = box->EditAddress->text() == address ? QStringLiteral("same") : box->EditAddress->text();
                    box->ButtonCopy->click();
                    copied = QGuiApplication::clipboard()->text() == address ? QStringLiteral("same") : QString();
                    status = form->statusText();
                    c.cancel(*box);
                },
                Qt::QueuedConnection);
            return false;
        };
        // Blocks until the wait has been cancelled, so everything below sees the state after it.
        form->Button1->click();
        EXPECT_EQ(state, QStringLiteral("No web browser could be opened. Open this address in a browser to sign in:"));
        EXPECT_EQ(status, state);   // the status bar no longer speaks of a browser window
        EXPECT_EQ(shown, QStringLiteral("same"));
        EXPECT_EQ(copied, QStringLiteral("same"));
        EXPECT_TRUE(errorWindows().empty());
        EXPECT_EQ(form->Button1->text(), QStringLiteral("Connect"));
        EXPECT_EQ(form->statusText(), QStringLiteral("Disconnected"));
        EXPECT_EQ(form->findChild<SignInWaitBox*>(), nullptr);   // gone with the wait
    }
}

TEST_F(SignInWindowTest, MicrosoftAddressesStartOnBrowser) {
    // Typing the address is enough to switch the choice, with no Connect needed, and a later
    // address switches it back.
    form->EditEmail->setText(QStringLiteral("ann@outlook.com"));
    EXPECT_EQ(form->ComboBoxSignIn->currentText(), QStringLiteral("Browser"));
    form->EditEmail->setText(QStringLiteral("ann@gmail.com"));
    EXPECT_EQ(form->ComboBoxSignIn->currentText(), QStringLiteral("Password"));
    EXPECT_EQ(form->ComboBoxSignIn->findText(QStringLiteral("Browser")), 1);   // still a choice for Gmail
}

TEST_F(SignInWindowTest, AnotherAccountsCodeAtTheReceiverIsNeverKept) {
    app::TSettingsIni settings = ini();
    // With the certificate pinned, the single error window expected below comes from the sign-in
    // and not from the certificate.
    app::writeCertificatePin(settings, s_dovecot->host(), s_dovecot->tlsPort(), sha);
    testsupport::TestBrowser attacker;
    // The receiver is handed a code issued for mallory, while the window is signing in as the
    // suite's own user.
    desktop.onOpenAddress = attacker.injector(*s_stub, "mallory");
    useBrowser();
    form->CheckBox1->setChecked(true);
    form->Button1->click();
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Connect"));
    EXPECT_EQ(errorWindows().size(), 1u);
    // "Save Password" ticked again writes whatever grant the window still holds: none.
    form->CheckBox1->click();
    form->CheckBox1->click();
    ASSERT_TRUE(form->CheckBox1->isChecked());
    EXPECT_FALSE(fileText().contains("RefreshToken={QVP1}")) << fileText().constData();
}

/*
 * Drives the account window against a local stub and checks what a settings lookup puts into its
 * fields and status text. A test builds the window with start(), types an address, and sets the
 * lookup off by leaving the field or clicking Button1. The window uses the fixture's stub and
 * resolver, so a test must prepare their answers before the event that starts the lookup. The end
 * of a lookup shows as the settingsLookupEnded signal, which the tests wait for or count.
 * Connection attempts are noted in connectedTo and then fail.
 */
#include "app/ui/AppForm.h"

#include "app/StoredAccount.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include "FakeDesktop.h"
#include "QtPrinters.h"
#include "SettingsStub.h"
#include "WindowTestSetup.h"
#include <gtest/gtest.h>

#include <netdb.h>

namespace {

// A window whose settings lookups go to the local stub and the table of DNS records.
class AppFormDiscoveryTest : public ::testing::Test {
protected:
    // Set before start() builds a window, so that settings kept under the user's configuration
    // folder land in the temporary one. It is set again for each test because each fixture has its
    // own folder.
    void SetUp() override { qputenv("XDG_CONFIG_HOME", config.path().toUtf8()); }

    // The transport callback captures this fixture, so the window must not outlive it. The tests
    // keep the window in a local variable, which is gone before the fixture is.
    std::unique_ptr<TAppForm> start() {
        AppFormSetup setup = testsupport::windowSetup();
        setup.settingsProgramFolder = program.path();
        // Some tests set hooks on stub.resolver after this call and expect them to work, so the
        // lookups must go on using the stub's own resolver.
        setup.lookups = stub.lookups();
        // Where a connection would go is noted; none gets further.
        setup.transports = imap::tcpTransports([this](const QByteArray& host, quint32&) {
            // EAI_NONAME is the getaddrinfo error for a name that does not resolve, so the attempt
            // ends before a socket is opened. Calling quit() on a loop that is not running has no
            // lasting effect, so a waiter has to look at connectedTo first.
            connectedTo << host;
            connecting.quit();
            return EAI_NONAME;
        });
        return std::make_unique<TAppForm>(desktop, setup);
    }
    // Runs after the test body, when the local window is already destroyed; what is left are other
    // top-level windows.
    void TearDown() override {
        for (QWidget* window : QApplication::topLevelWidgets())
            window->close();   // the connection error windows
    }
    // Clearing first lets a test type several addresses into one window. Key clicks make the form
    // react to each character, as it would for a user; this is what produces the guessed server.
    static void type(TAppForm& form, const QString& address) {
        form.EditEmail->clear();
        QTest::keyClicks(form.EditEmail, address);
    }
    // Leaves the e-mail field and waits for the lookup that starts then to end.
    static void leaveAndWait(TAppForm& form) {
        // QSignalSpy::wait() counts only signals that arrive while it runs, so the lookup has to
        // end from the event loop and not within sendEvent().
        QSignalSpy ended(&form, &TAppForm::settingsLookupEnded);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(form.EditEmail, &out);
        // A failed ASSERT leaves just this helper; the calling test goes on to its own checks. The
        // 20 seconds are an upper bound, as the wait ends with the signal.
        ASSERT_TRUE(ended.wait(20000));
    }

    QTemporaryDir program, config;
    testsupport::FakeDesktop desktop;
    QByteArrayList connectedTo;
    QEventLoop connecting;   // ends when a connection is attempted
    discoverytest::SettingsStub stub;
};

TEST_F(AppFormDiscoveryTest, LeavingTheAddressFillsTheFieldsAndNamesTheSource) {
    const struct {
        const char* address;
        const char* server;
        int port;
        const char* tls;
        const char* signIn;
        const char* status;
    } kCases[] = {
        {"ann@mailbox.org", "imap.mailbox.org", 993, "Implicit TLS", "Password",
         "Settings from the provider's autoconfig file"},
        {"ann@aol.com", "imap.aol.com", 993, "Implicit TLS", "Browser", "Settings from the public ISP database"},
        {"ann@small.example", "imap.small.example", 143, "Require TLS", "Password", "Settings from DNS"},
        {"ann@contoso.com", "outlook.office365.com", 993, "Implicit TLS", "Browser",
         "Settings from DNS: the domain's mail goes to Microsoft 365"},
    };
    // One window serves all the cases, so each lookup must overwrite what the one before left. The
    // third case sets 143 and Require TLS, which the fourth has to turn back into 993 and Implicit
    // TLS.
    const auto form = start();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        type(*form, QString::fromUtf8(c.address));
        leaveAndWait(*form);
        EXPECT_EQ(form->Edit1->text(), QString::fromUtf8(c.server));
        EXPECT_EQ(form->SpinEdit1->value(), c.port);
        EXPECT_EQ(form->ComboBox1->currentText(), QString::fromUtf8(c.tls));
        EXPECT_EQ(form->ComboBoxSignIn->currentText(), QString::fromUtf8(c.signIn));
        EXPECT_EQ(form->Edit2->text(), QString::fromUtf8(c.address));
        EXPECT_EQ(form->statusText(), QString::fromUtf8(c.status));
    }
}

TEST_F(AppFormDiscoveryTest, NothingIsLookedUpWhileTyping) {
    const auto form = start();
    type(*form, QStringLiteral("ann@mailbox.org"));
    // Lets events that typing may have posted run, so that a lookup merely queued would show up in
    // the checks below.
    QApplication::processEvents();
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_TRUE(stub.resolver->asked.empty());
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("imap.mailbox.org"));   // the plain guess, typed
    EXPECT_NE(form->statusText(), QStringLiteral("Settings from the provider's autoconfig file"));
}

TEST_F(AppFormDiscoveryTest, NothingFoundLeavesTheFieldsForManualSetup) {
    const auto form = start();
    type(*form, QStringLiteral("ann@plain.example"));
    leaveAndWait(*form);
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("imap.plain.example"));   // the guess stays
    EXPECT_EQ(form->SpinEdit1->value(), 993);
    EXPECT_EQ(form->statusText(), QStringLiteral("No settings found for plain.example (the settings file offers IMAP "
                                                 "only without encryption); fill in Manual Setup."));
}

TEST_F(AppFormDiscoveryTest, EscCancelsALookupThatWaits) {
    // The resolver leaves this name unanswered, which keeps the lookup waiting long enough to be
    // cancelled.
    stub.resolver->silence(QStringLiteral("slow.example"));
    const auto form = start();
    form->show();
    form->activateWindow();
    // Window shortcuts in Qt need an active window, so activation is awaited before the key is
    // sent.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    // Esc arrives once the lookups have started and the window pumps its events.
    stub.resolver->onLookup = [&](const QString& name) {
        if (name == QLatin1String("slow.example"))
            QMetaObject::invokeMethod(
                form.get(), [&] { QTest::keyClick(form->EditEmail, Qt::Key_Escape); }, Qt::QueuedConnection);
    };
    type(*form, QStringLiteral("ann@slow.example"));
    leaveAndWait(*form);
    EXPECT_EQ(form->statusText(),
              QStringLiteral("Looking up the settings for slow.example was cancelled; fill in Manual Setup."));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("imap.slow.example"));
}

TEST_F(AppFormDiscoveryTest, ThePublicLookupSettingIsKeptAndHeeded) {
    const auto form = start();
    ASSERT_TRUE(form->CheckBoxPublicLookup->isChecked());   // on by default
    form->CheckBoxPublicLookup->click();
    // The choice must be on disk as soon as click() returns, without closing the window.
    EXPECT_EQ(app::TSettingsIni(program.filePath(QStringLiteral("settings.ini")))
                  .ReadString(app::keys::PublicSettingsLookup, QString()),
              QStringLiteral("OFF"));
    // The stub's only settings for gmx.net come from the public database, so with that switched
    // off the lookup must end empty.
    type(*form, QStringLiteral("ann@gmx.net"));
    leaveAndWait(*form);
    EXPECT_EQ(form->statusText(), QStringLiteral("No settings found for gmx.net; fill in Manual Setup."));
    for (const std::string& target : stub.targets())
        EXPECT_EQ(target.find("thunderbird"), std::string::npos) << target;
    // A new window reads the setting back.
    const auto again = start();
    EXPECT_FALSE(again->CheckBoxPublicLookup->isChecked());
}

TEST_F(AppFormDiscoveryTest, ConnectLooksTheAddressUpFirst) {
    const auto form = start();
    form->show();
    type(*form, QStringLiteral("ann@uni.example"));
    form->Edit3->setText(QStringLiteral("secret"));   // an empty password stops Connect before it connects
    QSignalSpy ended(form.get(), &TAppForm::settingsLookupEnded);
    form->Button1->click();
    // No wait comes before this check: click() must return only after the lookup has ended.
    EXPECT_EQ(ended.count(), 1);
    // The typed guess would be imap.uni.example, so the host noted here shows that the connection
    // used the looked-up server.
    EXPECT_EQ(connectedTo, QByteArrayList{"mail.uni.example"});
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("mail.uni.example"));
    // Once looked up, Connect again connects at once.
    form->Button1->click();
    EXPECT_EQ(ended.count(), 1);
    EXPECT_EQ(connectedTo, (QByteArrayList{"mail.uni.example", "mail.uni.example"}));
}

TEST_F(AppFormDiscoveryTest, ConnectWhileALookupWaitsCancelsItAndConnectsWithTheGuess) {
    stub.resolver->silence(QStringLiteral("slow.example"));
    const auto form = start();
    form->show();
    stub.resolver->onLookup = [&](const QString& name) {
        // The hook is given the name asked for. Matching the bare domain keeps the _imap._tcp and
        // _imaps._tcp names from posting further clicks.
        if (name == QLatin1String("slow.example"))
            QMetaObject::invokeMethod(form->Button1, &QPushButton::click, Qt::QueuedConnection);
    };
    type(*form, QStringLiteral("ann@slow.example"));
    form->Edit3->setText(QStringLiteral("secret"));
    QSignalSpy ended(form.get(), &TAppForm::settingsLookupEnded);
    form->Button1->click();   // looks up; the second click, while it waits, cancels it
    ASSERT_EQ(ended.count(), 1);
    EXPECT_EQ(form->statusText(),
              QStringLiteral("Looking up the settings for slow.example was cancelled; fill in Manual Setup."));
    // The attempt may already have happened inside click(). Entering the loop then would hang,
    // since its quit() has come and gone.
    if (connectedTo.isEmpty())
        connecting.exec();   // the connect the second click asked for
    EXPECT_EQ(connectedTo, QByteArrayList{"imap.slow.example"});
}

}   // namespace

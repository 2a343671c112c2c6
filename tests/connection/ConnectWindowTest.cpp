// The main window's side of Connect and Disconnect, against the scripted server and Dovecot.
#include "app/ui/AppForm.h"
#include "connection/ui/FormError.h"

#include "DovecotFixture.h"
#include "FakeDesktop.h"
#include "FullListener.h"
#include "ScriptedImapServer.h"
#include "WindowTestSetup.h"
#include "platform/MakerSite.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::ScriptedImapServer;

// Hidden windows are left out, so one that has been closed but not yet deleted no longer counts.
// Qt promises no order for topLevelWidgets(), so callers must not take the last entry for the
// newest window.
std::vector<TFormError*> errorWindows() {
    std::vector<TFormError*> found;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* e = qobject_cast<TFormError*>(w); e && e->isVisible())
            found.push_back(e);
    }
    return found;
}

// Flattens each top-level row to "name|count|tick", so a whole list can be compared at once.
// "INBOX|3|-" is an unticked mailbox with three messages; in "Archive|-|-" the first dash is the
// count column's own text and the second means unticked.
QStringList rowsOf(const QTreeWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = list->topLevelItem(i);
        rows << item->text(0) + QLatin1Char('|') + item->text(1) +
                    QLatin1String(item->checkState(0) == Qt::Checked ? "|x" : "|-");
    }
    return rows;
}

// The form is built in SetUp rather than as a plain member, because the environment must be
// prepared first. It is declared after the desktop it receives by reference, and so is destroyed
// before it.
class ConnectWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must precede the form's construction, so that configuration looked up through this
        // variable during start-up already falls in the temporary directory.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        form = std::make_unique<TAppForm>(desktop, testsupport::windowSetup());
        form->show();
        // Records each address the form asks the desktop to open and reports success, so tests can
        // compare the list and no browser starts.
        desktop.onOpenAddress = [this](const QString& a) {
            opened << a;
            return true;
        };
        form->IdIMAP41->setTimeouts(3000, 3000);
    }
    void TearDown() override {
        for (TFormError* w : errorWindows())
            w->close();
        // Closing may only post a deletion, and no event loop runs between tests to carry it out.
        // Sending those events here destroys the windows while the form, their parent, still
        // exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The account fields as a user with Manual Setup would fill them.
    void account(const QString& email, const QString& host, int port, int tls, const QString& user,
                 const QString& password) {
        // The address goes first because a new one runs the presets, which fill the server fields;
        // set later, it could overwrite the host, port and TLS mode given here.
        form->EditEmail->setText(email);
        form->CheckBox2->setChecked(true);
        form->Edit1->setText(host);
        form->SpinEdit1->setValue(port);
        form->ComboBox1->setCurrentIndex(tls);
        form->Edit2->setText(user);
        form->Edit3->setText(password);
    }
    // The state shared by a form that has not connected yet, one that has disconnected, and one
    // whose attempt failed or was cancelled. Only the status text differs between them, so the
    // caller passes it in.
    void expectDisconnectedLook(const char* status) {
        EXPECT_EQ(form->Button1->text(), QStringLiteral("Connect"));
        EXPECT_TRUE(form->Label8->isVisible());
        EXPECT_FALSE(form->ListView1->isVisible());
        EXPECT_EQ(form->ListView1->topLevelItemCount(), 0);
        EXPECT_FALSE(form->Button2->isEnabled());
        EXPECT_EQ(form->statusText(), QString::fromUtf8(status));
        // Qt keeps override cursors on a stack, so a null result shows that each busy cursor set
        // during the attempt was also restored, on the failure paths too.
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }

    QTemporaryDir m_config;
    testsupport::FakeDesktop desktop;
    std::unique_ptr<TAppForm> form;
    QStringList opened;
    ScriptedImapServer server;
};

TEST_F(ConnectWindowTest, ConnectFillsTheListAndDisconnectEmptiesIt) {
    // "Entw&APw-rfe" is IMAP's modified UTF-7: "&APw-" encodes U+00FC, so the row must read
    // "Entwürfe". The EXAMINE has to send the encoded form back, as the server knows the mailbox
    // only by that name. "Archive" reports 9 messages and then refuses, which tests that an EXISTS
    // from a failed selection is dropped.
    server.play({"S: * OK ready",
                 "C: C1 LOGIN ann@example.org \"secret\"",
                 "S: * CAPABILITY IMAP4rev1",
                 "S: C1 OK in",
                 "C: C2 LIST \"\" *",
                 "S: * LIST () \"/\" INBOX",
                 "S: * LIST () \"/\" Archive",
                 "S: * LIST () \"/\" \"Entw&APw-rfe\"",
                 "S: C2 OK",
                 "C: C3 EXAMINE \"INBOX\"",
                 "S: * 3 EXISTS",
                 "S: C3 OK",
                 "C: C4 EXAMINE \"Archive\"",
                 "S: * 9 EXISTS",
                 "S: C4 NO gone",
                 "C: C5 EXAMINE \"Entw&APw-rfe\"",
                 "S: * 5 EXISTS",
                 "S: C5 OK",
                 "C: C6 LOGOUT",
                 "S: * BYE",
                 "S: C6 OK"});
    account(QStringLiteral("ann@example.org"), QStringLiteral("127.0.0.1"), server.port(), 0,
            QStringLiteral("ann@example.org"), QStringLiteral("secret"));
    expectDisconnectedLook("");
    // The click returns only when the connection attempt and the listing are over, so the results
    // can be checked on the next line without waiting.
    form->Button1->click();
    EXPECT_EQ(form->Button1->text(), QStringLiteral("Disconnect"));
    EXPECT_FALSE(form->Label8->isVisible());
    EXPECT_TRUE(form->ListView1->isVisible());
    // A refused selection shows "-", never the previous mailbox's count.
    EXPECT_EQ(rowsOf(form->ListView1), (QStringList{QStringLiteral("INBOX|3|-"), QStringLiteral("Archive|-|-"),
                                                    QStringLiteral("Entwürfe|5|-")}));
    EXPECT_TRUE(form->ListView1->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_TRUE(form->Button2->isEnabled());
    EXPECT_EQ(form->statusText(), QStringLiteral("Connected"));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(errorWindows().empty());

    // The same button now disconnects: this click sends the LOGOUT scripted as C6.
    form->Button1->click();
    expectDisconnectedLook("Disconnected");
    EXPECT_FALSE(form->IdIMAP41->connected());
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ConnectWindowTest, FailureOpensAnErrorWindowWithTheHelpAddress) {
    // A refused LOGIN leaves the dialogue in step, so the client still says LOGOUT. After a read
    // timeout it closes without another command, as the tests that end in HOLD show.
    server.play({"S: * OK ready", "C: C1 LOGIN ann@gmail.com \"wrong\"",
                 "S: C1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)", "C: C2 LOGOUT", "S: C2 OK"});
    account(QStringLiteral("ann@gmail.com"), QStringLiteral("127.0.0.1"), server.port(), 0,
            QStringLiteral("ann@gmail.com"), QStringLiteral("wrong"));
    form->Button1->click();
    EXPECT_EQ(server.finish(), "");
    // The status keeps the presets' app-password hint: a failure leaves it as it was.
    expectDisconnectedLook("Create \"Google App Password\". More Info: https://" QUARVEL_TEST_MAKER_HOST
                           "/blog/how-to-download-emails-from-gmail/");
    const std::vector<TFormError*> windows = errorWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->parentWidget(), form.get());   // stays in front of the main window
    const QString help =
        QStringLiteral("https://") + platform::makerHost() + QStringLiteral("/blog/how-to-download-emails-from-gmail/");
    // The memo gives line breaks back as \n. There are two before the address: the separator, and
    // one that ends the refusal text itself.
    EXPECT_EQ(windows[0]->Memo1->toPlainText(),
              QStringLiteral("\n\n[AUTHENTICATIONFAILED] Invalid credentials (Failure)\n\n") + help);

    // A second failure opens a second window; without a help page the text ends with the message.
    server.play({"X"});
    // A new address runs the presets again, so the manual server fields are filled anew.
    account(QStringLiteral("ann@example.org"), QStringLiteral("127.0.0.1"), server.port(), 0,
            QStringLiteral("ann@example.org"), QStringLiteral("wrong"));
    // The "X" script drops the connection before any greeting, which the user sees as "Connection
    // Closed Gracefully."
    form->Button1->click();
    EXPECT_EQ(server.finish(), "");
    const std::vector<TFormError*> both = errorWindows();
    ASSERT_EQ(both.size(), 2u);
    // The window list has no reliable order, so the new window is found as the one that is not the
    // first window's pointer.
    const TFormError* latest = both[0] == windows[0] ? both[1] : both[0];
    // The second window must not open exactly on top of the first, or the user would see only one.
    EXPECT_NE(latest->pos(), windows[0]->pos());
    EXPECT_EQ(latest->Memo1->toPlainText(), QStringLiteral("\n\nConnection Closed Gracefully."));
    // The status is empty because example.org has no preset hint; the Gmail hint from the first
    // attempt must be gone.
    expectDisconnectedLook("");
}

TEST_F(ConnectWindowTest, ErrorWindowLinksOpenThroughTheWindowsDesktop) {
    server.play({"X"});
    // A Yahoo address is used only to get a help link into the error text; the dropped connection
    // supplies the error.
    account(QStringLiteral("ann@yahoo.de"), QStringLiteral("127.0.0.1"), server.port(), 0, QStringLiteral("ann"),
            QStringLiteral("pw"));
    form->Button1->click();
    server.finish();
    const std::vector<TFormError*> windows = errorWindows();
    ASSERT_EQ(windows.size(), 1u);
    const QString help = QStringLiteral("https://" QUARVEL_TEST_MAKER_HOST "/blog/how-to-download-emails-from-yahoo/");
    const qsizetype link = windows[0]->Memo1->toPlainText().indexOf(help);
    // Stops the test if the address is absent: indexOf would return -1, and the cursor below would
    // land on position 4, in unrelated text.
    ASSERT_GE(link, 0) << windows[0]->Memo1->toPlainText().toStdString();
    QTextCursor at(windows[0]->Memo1->document());
    // Five characters in is just after "https", well inside the link and not at its edge, where a
    // hit could count as the text before it.
    at.setPosition(int(link) + 5);
    // cursorRect gives viewport coordinates, which the event below needs. The two extra pixels
    // move the point off the boundary between two characters.
    const QPoint point = windows[0]->Memo1->cursorRect(at).center() + QPoint(2, 0);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(point),
                      windows[0]->Memo1->viewport()->mapToGlobal(QPointF(point)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // A text edit receives its mouse input through the viewport, so the event goes there. No
    // release follows: the link must open on the press alone.
    QApplication::sendEvent(windows[0]->Memo1->viewport(), &press);
    EXPECT_EQ(opened, QStringList{help});
}

TEST_F(ConnectWindowTest, FailureAfterSignInLeavesNothingConnected) {
    // HOLD leaves the EXAMINE unanswered, so the shorter second timeout ends the wait.
    form->IdIMAP41->setTimeouts(3000, 500);
    server.play({"S: * OK ready", "C: C1 LOGIN ann \"pw\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in",
                 "C: C2 LIST \"\" *", "S: * LIST () \"/\" INBOX", "S: C2 OK", "C: C3 EXAMINE \"INBOX\"", "HOLD"});
    account(QStringLiteral("ann@example.org"), QStringLiteral("127.0.0.1"), server.port(), 0, QStringLiteral("ann"),
            QStringLiteral("pw"));
    form->Button1->click();
    EXPECT_EQ(server.finish(), "");
    // The status must fall back to what it was before the click, not stay on "Connecting to" or
    // change to "Disconnected", which is kept for a disconnect or cancel by the user.
    expectDisconnectedLook("");
    EXPECT_FALSE(form->IdIMAP41->connected());
    ASSERT_EQ(errorWindows().size(), 1u);
    EXPECT_EQ(errorWindows()[0]->Memo1->toPlainText(), QStringLiteral("\n\nRead timed out."));
}

using testsupport::FullListener;

TEST_F(ConnectWindowTest, ConnectSaysWhereItGoesAndDisconnectOrEscCancelsIt) {
    FullListener full;   // never accepts: the connect waits as on a silent server
    // Long enough that only the cancel can end the wait; a short timeout could end it first and
    // open an error window.
    form->IdIMAP41->setTimeouts(60000, 60000);
    account(QStringLiteral("ann@example.org"), QStringLiteral("127.0.0.1"), full.port, 0, QStringLiteral("ann"),
            QStringLiteral("pw"));
    const struct {
        const char* name;
        std::function<void()> cancel;
    } kCases[] = {
        {"Disconnect", [&] { form->Button1->click(); }},
        {"Esc",
         [&] {
             // Qt matches window shortcuts only in the active window, so the form is activated
             // before the key is sent.
             QApplication::setActiveWindow(form.get());
             QTest::keyClick(form.get(), Qt::Key_Escape);
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Filled in while the attempt is running, because both texts have changed again by the
        // time the outer click returns.
        QString status, caption;
        // Runs at the first event pump, which is inside the click's wait for the connect.
        QTimer::singleShot(0, form.get(), [&] {
            status = form->statusText();
            caption = form->Button1->text();
            // Comes after the two reads because cancelling changes both texts. In the "Disconnect"
            // case this clicks Button1 again while its first click is still waiting, so the
            // handler must cope with being entered twice.
            c.cancel();
        });
        // The timer fires inside this call, so its references to c, status and caption are still
        // valid. The second case uses the same form, which also shows that a cancelled attempt can
        // be followed by a new one.
        form->Button1->click();
        EXPECT_EQ(status, QStringLiteral("Connecting to 127.0.0.1..."));
        EXPECT_EQ(caption, QStringLiteral("Disconnect"));
        EXPECT_TRUE(errorWindows().empty());   // a cancel is no failure
        expectDisconnectedLook("Disconnected");
    }
}

TEST_F(ConnectWindowTest, AnEmptyPasswordIsCaughtBeforeConnecting) {
    account(QStringLiteral("ann@example.org"), QStringLiteral("127.0.0.1"), server.port(), 0, QStringLiteral("ann"),
            QString());
    form->activateWindow();
    QApplication::setActiveWindow(form.get());
    // Focus starts on the button, so finding it on Edit3 afterwards proves that the form moved it.
    // hasFocus() also needs the active window set above.
    form->Button1->setFocus();
    form->Button1->click();
    EXPECT_EQ(form->statusText(), QStringLiteral("Type the password."));
    EXPECT_TRUE(form->Edit3->hasFocus());
    EXPECT_FALSE(server.hasPendingConnection());   // nothing reached the server
    EXPECT_TRUE(errorWindows().empty());
}

TEST_F(ConnectWindowTest, ClosingTheWindowSendsLogout) {
    // The account has no mailboxes, so LOGOUT directly follows LIST as C3. An empty list still
    // counts as connected, and Button2 is enabled.
    server.play({"S: * OK ready", "C: C1 LOGIN ann \"pw\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in",
                 "C: C2 LIST \"\" *", "S: C2 OK", "C: C3 LOGOUT", "S: * BYE", "S: C3 OK"});
    account(QStringLiteral("ann@example.org"), QStringLiteral("127.0.0.1"), server.port(), 0, QStringLiteral("ann"),
            QStringLiteral("pw"));
    form->Button1->click();
    // Without this check the later test for a disabled Button2 would also pass if the connection
    // had never come up.
    ASSERT_TRUE(form->Button2->isEnabled());
    form->close();
    EXPECT_FALSE(form->IdIMAP41->connected());
    EXPECT_FALSE(form->Button2->isEnabled());   // the client's disconnection handler ran
    EXPECT_EQ(server.finish(), "");
}

TEST_F(ConnectWindowTest, ClosingTheWindowWhileConnectingSendsNothingMore) {
    // The user closes the window once the server holds the LOGIN unanswered.
    server.onMarker = [&](const std::string&) {
        // The queued call leaves the marker callback at once and runs close() in the form's own
        // thread, when the waiting click next processes events.
        QMetaObject::invokeMethod(
            form.get(), [&] { form->close(); }, Qt::QueuedConnection);
    };
    server.play({"S: * OK ready", "C: C1 LOGIN ann \"pw\"", "M: login waits", "HOLD"});
    account(QStringLiteral("ann@example.org"), QStringLiteral("127.0.0.1"), server.port(), 0, QStringLiteral("ann"),
            QStringLiteral("pw"));
    // Returns although the LOGIN is never answered, because closing the window ends the wait.
    form->Button1->click();
    EXPECT_FALSE(form->IdIMAP41->connected());
    EXPECT_TRUE(errorWindows().empty());   // the user closed the window: no error to show
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(server.finish(), "");   // no LOGOUT interleaved with the waiting LOGIN
}

// Uses no fixture, because the certificate variable has to be set from the running Dovecot before
// the form exists. It therefore does its own clean-up at the end.
TEST(ConnectWindowDovecot, SignsInToDovecotInEveryTlsMode) {
    QString why;
    std::unique_ptr<testsupport::DovecotFixture> dovecot = testsupport::DovecotFixture::start(&why);
    QUARVEL_REQUIRE_DOVECOT(dovecot, why);
    dovecot->createMailbox("Archive");
    dovecot->createMailbox("Entw&APw-rfe");
    // Two messages in INBOX and none elsewhere give the expected "INBOX|2|-" and "Entwürfe|0|-";
    // with the two created mailboxes the list has three rows.
    dovecot->addMessage("INBOX", "Subject: one\r\n\r\nbody\r\n");
    dovecot->addMessage("INBOX", "Subject: two\r\n\r\nbody\r\n");
    // The window trusts only the system's roots; here the generated CA stands in for them.
    const QByteArray oldCertFile = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", dovecot->caFile().toLocal8Bit());
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    TAppForm form(desktop, testsupport::windowSetup());
    form.show();
    // The index is the position in ComboBox1. Index 1 has its own port, where TLS starts with the
    // connection; the other three begin on the plain port.
    const struct {
        int index;
        quint16 port;
    } kModes[] = {{0, dovecot->port()}, {1, dovecot->tlsPort()}, {2, dovecot->port()}, {3, dovecot->port()}};
    // One form goes through all four modes, so each pass must end disconnected, or the next click
    // on Button1 would disconnect instead of connecting.
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.index);
        form.EditEmail->setText(QStringLiteral("quarvel@localhost"));
        form.CheckBox2->setChecked(true);
        form.Edit1->setText(dovecot->host());
        form.SpinEdit1->setValue(m.port);
        form.ComboBox1->setCurrentIndex(m.index);
        form.Edit2->setText(dovecot->user());
        form.Edit3->setText(dovecot->password());
        form.Button1->click();
        EXPECT_TRUE(errorWindows().empty());
        EXPECT_EQ(form.statusText(), QStringLiteral("Connected"));
        EXPECT_EQ(rowsOf(form.ListView1).size(), 3);
        // Looks for single rows instead of comparing the whole list, as the order in which a real
        // server lists mailboxes is its own choice.
        EXPECT_TRUE(rowsOf(form.ListView1).contains(QStringLiteral("INBOX|2|-")));
        EXPECT_TRUE(rowsOf(form.ListView1).contains(QStringLiteral("Entwürfe|0|-")));
        form.Button1->click();
        EXPECT_EQ(form.statusText(), QStringLiteral("Disconnected"));
    }
    // A null value means the variable was not set at all, which differs from set but empty;
    // writing it back would leave an empty variable for later tests.
    if (oldCertFile.isNull())
        qunsetenv("SSL_CERT_FILE");
    else
        qputenv("SSL_CERT_FILE", oldCertFile);
    for (TFormError* w : errorWindows())
        w->close();
}

}   // namespace

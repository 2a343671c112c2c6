/*
 * Drives a real feedback window with synthetic mouse and key events against a test server with TLS
 * on, and checks what is posted, what the user is told and what stays in the form. The fixture
 * opens the form before each test and diverts its messages and beeps into its own members, so a
 * test can count them and no message box has to be dismissed. A click on the send button returns
 * after the exchange has ended, so a reply is set up before the click and results are read right
 * after it. Whether the form is gone is asked through closed(), which also carries out the pending
 * deletion.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "HttpTestServer.h"
#include "services/ui/FeedbackForm.h"

using testsupport::HttpReply;
using testsupport::HttpTestServer;

namespace {

// One call of the form's showMessage hook, without the parent widget.
struct Message {
    QMessageBox::Icon icon;
    QString caption;
    QString text;
};

// The breaks are lone carriage returns, and the tests compare them exactly; "\n" in their place
// would fail.
const char kSuccessText[] = "Your feedback is received.\r\rThank you!";
const char kFailureText[] = "Something went wrong. Your feedback could not be delivered.\r\rPlease try again later.";

// A form created as the menu item creates it (freed on close), watched through a QPointer.
class FeedbackFormTest : public ::testing::Test {
protected:
    // The server is a member and is built before SetUp runs, so its certificate file and host are
    // known here. The Escape test calls this again to get a fresh form.
    void SetUp() override { openForm(QString::fromStdString(server.caFile())); }
    // The form, shown and active, trusting `caFile` for the site; messages and beeps recorded.
    void openForm(const QString& caFile) {
        // The parts show up in different places: the second in the window title, the third as
        // "appname" and the fourth as "version" in the request.
        const platform::TAppIdentity identity{QStringLiteral("ZELMARK"), QStringLiteral("Quarvel"),
                                              QStringLiteral("ZELMARK - Quarvel"), QStringLiteral("2.1")};
        FeedbackFormSetup setup;
        setup.makerCaFile = caFile;
        // The hooks capture the fixture, so the form must not outlive it; TearDown deletes the
        // form while the members still exist.
        setup.showMessage = [this](QWidget*, QMessageBox::Icon icon, const QString& caption, const QString& text) {
            messages.push_back({icon, caption, text});
        };
        setup.beep = [this] { ++beeps; };
        // The QPointer watches but does not own: the form is freed when it closes, or else by
        // TearDown.
        form = new TFeedbackForm(identity, QString::fromStdString(server.host()), QIcon(), setup);
        form->show();
        QApplication::setActiveWindow(form);   // focus moves only inside the active window
    }
    // After a test that closed the form the QPointer is null, and deleting null does nothing.
    void TearDown() override { delete form.data(); }
    // Sends a left press and release straight to the widget, past any hit test, so the widget
    // named by the test gets them even if another covers it. The release reports no button held,
    // as Qt does for a real one.
    void click(QWidget* w) {
        const QPoint at(5, 5);
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(w, &press);
        QCoreApplication::sendEvent(w, &release);
    }
    // A deletion posted by closing waits for the event loop, which the tests do not run, so it is
    // carried out here by hand. Without this the form would still seem alive after a close. Once
    // it returns true, the form must not be touched.
    bool closed() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return form.isNull();
    }

    HttpTestServer server{HttpTestServer::Tls::On};
    QPointer<TFeedbackForm> form;
    std::vector<Message> messages;
    int beeps = 0;
};

// Needs both signs of a chosen panel, the sunken frame and the highlight background, so a panel
// with just one of them counts as not selected.
bool selected(QLabel* panel) {
    return panel->frameShadow() == QFrame::Sunken &&
           panel->palette().color(QPalette::Window) == QApplication::palette().color(QPalette::Highlight);
}

}   // namespace

TEST_F(FeedbackFormTest, LayoutAndTexts) {
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Quarvel feedback"));
    EXPECT_EQ(form->size(), QSize(525, 326));
    EXPECT_EQ(form->Panel3->height(), 46);
    EXPECT_EQ(form->Panel4->text(), QStringLiteral("I like it!"));
    EXPECT_EQ(form->Panel5->text(), QStringLiteral("I dislike it!"));
    EXPECT_EQ(form->Panel4->font().pixelSize(), 16);
    EXPECT_EQ(form->Image1->size(), QSize(32, 32));
    EXPECT_EQ(form->Label1->text(), QStringLiteral("We would really appreciate your feedback."));
    EXPECT_EQ(form->Label2->text(), QStringLiteral("What did you like or dislike?"));
    EXPECT_TRUE(form->Label2->font().bold());
    EXPECT_EQ(form->Panel1->height(), 30);
    EXPECT_EQ(form->Label3->text(), QStringLiteral("Include my e-mail:"));
    EXPECT_EQ(form->Label3->width(), 107);
    EXPECT_EQ(form->Edit1->maxLength(), 100);
    EXPECT_EQ(form->Panel2->height(), 39);
    EXPECT_EQ(form->BitBtn1->text(), QStringLiteral("Send"));
    EXPECT_EQ(form->BitBtn1->size(), QSize(172, 33));
    // QRect::right() is left + width - 1, hence the extra 1 beside the margin of 4. In a panel 500
    // wide the right edge is 495, so the button of 172 starts at 324.
    EXPECT_EQ(form->BitBtn1->geometry().right(), form->Panel2->width() - 1 - 4);
    EXPECT_FALSE(form->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(form->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    // Nothing is chosen at the start, and neither panel may look as if it were.
    EXPECT_EQ(form->choice(), services::FeedbackChoice::None);
    EXPECT_FALSE(selected(form->Panel4));
    EXPECT_FALSE(selected(form->Panel5));
}

TEST_F(FeedbackFormTest, ChoiceCanBeSwitchedButNotCleared) {
    click(form->Panel4);
    EXPECT_EQ(form->choice(), services::FeedbackChoice::Like);
    EXPECT_TRUE(selected(form->Panel4));
    // The picture acts like the panel it belongs to: Image2 chooses dislike and Image1 like.
    click(form->Image2);
    EXPECT_EQ(form->choice(), services::FeedbackChoice::Dislike);
    EXPECT_FALSE(selected(form->Panel4));
    EXPECT_TRUE(selected(form->Panel5));
    // A second click on the chosen side must leave it chosen and not toggle it back to None.
    click(form->Panel5);
    EXPECT_EQ(form->choice(), services::FeedbackChoice::Dislike);
    click(form->Image1);
    EXPECT_EQ(form->choice(), services::FeedbackChoice::Like);
}

TEST_F(FeedbackFormTest, SendsTheExactRequestAndClosesOnOK) {
    // The line break after OK must not spoil the match, as the reply is trimmed before it is
    // compared.
    server.queue(HttpReply::text("OK\r\n"));
    click(form->Panel5);
    click(form->Panel4);   // dislike, then like: only "I like it!" is sent
    form->Memo1->setPlainText(QStringLiteral("Great tool\nThanks"));
    // The blanks at the ends are dropped and the capitals stay. The plus goes out as %2B, because
    // a bare + in a form body means a blank.
    form->Edit1->setText(QStringLiteral("  Ann+news@Example.com "));
    form->BitBtn1->click();

    const auto requests = server.requests();
    // Stops the test here if nothing arrived, since the next lines index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].secure);
    EXPECT_EQ(requests[0].target, "/php/feedback.php");
    // The choice line ends in a lone CR (%0D), while the break typed in the message becomes CR LF
    // (%0D%0A).
    EXPECT_EQ(requests[0].body,
              "cmd=feedback&appname=ZELMARK+-+Quarvel&version=2.1"
              "&feedback=I+like+it%21%0DGreat+tool%0D%0AThanks&email=Ann%2Bnews%40Example.com");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].icon, QMessageBox::Information);
    EXPECT_EQ(messages[0].caption, QStringLiteral("Success"));
    EXPECT_EQ(messages[0].text, QString::fromLatin1(kSuccessText));
    EXPECT_TRUE(closed());   // closed and freed
    // Override cursors belong to the application, not to the form, so one left behind would
    // outlast the closed window.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(FeedbackFormTest, FailureKeepsEverythingForAnotherTry) {
    const struct {
        const char* name;
        HttpReply reply;
    } kCases[] = {
        {"lower-case ok", HttpReply::text("ok")},
        {"error status",
         [] {
             HttpReply r = HttpReply::text("Internal Server Error");
             r.status = 500;
             r.reason = "Internal Server Error";
             return r;
         }()},
        {"hang-up",
         [] {
             HttpReply r;
             r.mode = HttpReply::Mode::HangUp;
             return r;
         }()},
    };
    form->Memo1->setPlainText(QStringLiteral("Hello"));
    form->Edit1->setText(QStringLiteral("ann@example.com"));
    click(form->Panel5);
    // The same form goes through all cases, so each round also shows that the failure before it
    // left the form usable.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The count of one message below is meant per attempt.
        messages.clear();
        server.queue(c.reply);
        form->BitBtn1->click();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].icon, QMessageBox::Critical);
        EXPECT_EQ(messages[0].caption, QStringLiteral("Failure"));
        EXPECT_EQ(messages[0].text, QString::fromLatin1(kFailureText));
        // The lines after this use the form, so the test must stop if it has been freed.
        ASSERT_FALSE(closed());
        EXPECT_EQ(form->Memo1->toPlainText(), QStringLiteral("Hello"));
        EXPECT_EQ(form->Edit1->text(), QStringLiteral("ann@example.com"));
        EXPECT_EQ(form->choice(), services::FeedbackChoice::Dislike);
    }
    // The hang-up counts too: the server records that request before it drops the connection.
    EXPECT_EQ(server.requests().size(), 3u);
    messages.clear();
    // The fourth attempt sends what the failures left in place, with nothing typed again.
    server.queue(HttpReply::text("OK"));
    form->BitBtn1->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, QStringLiteral("Success"));
    EXPECT_TRUE(closed());
}

TEST_F(FeedbackFormTest, NeverSentOverPlainHttp) {
    // The site's certificate is not trusted: the HTTPS attempt fails, and the address the
    // user typed must not follow over plain HTTP although the server would answer "OK".
    delete form.data();
    // An empty path means no extra CA, so the server's certificate is rejected. The form from
    // SetUp trusted it and had to be replaced.
    openForm(QString());
    // A default reply answers any number of requests, so a stray plain attempt would succeed and
    // show up below.
    server.setDefaultReply(HttpReply::text("OK"));
    form->Memo1->setPlainText(QStringLiteral("Hello"));
    form->Edit1->setText(QStringLiteral("ann@example.com"));
    form->BitBtn1->click();
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].caption, QStringLiteral("Failure"));
    EXPECT_EQ(messages[0].text, QString::fromLatin1(kFailureText));
    EXPECT_FALSE(closed());
}

TEST_F(FeedbackFormTest, EmptyMessageBeepsAndSendsNothing) {
    click(form->Panel4);
    // Blanks, tabs and breaks count as empty, and the choice made above does not make up for a
    // missing message.
    form->Memo1->setPlainText(QStringLiteral("  \n\t\n "));
    // Focus starts on the button, so finding it in the memo later proves that the form moved it
    // there.
    form->BitBtn1->setFocus();
    form->BitBtn1->click();
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(server.requests().empty());
    // With no request and no refused handshake, neither a completed nor a failed attempt reached
    // the server.
    EXPECT_EQ(server.refusedHandshakes(), 0);
    EXPECT_EQ(QApplication::focusWidget(), form->Memo1);
    EXPECT_FALSE(closed());
}

TEST_F(FeedbackFormTest, InvalidAddressIsRefusedBeforeSending) {
    form->Memo1->setPlainText(QStringLiteral("Hello"));
    // The final dot makes the address invalid. Focus must then go to the address field, with the
    // text left there to be corrected.
    form->Edit1->setText(QStringLiteral("ann@example."));
    form->BitBtn1->setFocus();
    form->BitBtn1->click();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(messages[0].caption, QStringLiteral("Failure"));
    EXPECT_EQ(messages[0].text, QStringLiteral("Invalid e-mail address!"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(QApplication::focusWidget(), form->Edit1);
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("ann@example."));
}

TEST_F(FeedbackFormTest, EscapeClosesFromTheTextTheAddressAndTheButton) {
    const char* const kTargets[] = {"Memo1", "Edit1", "BitBtn1"};
    for (const char* name : kTargets) {
        SCOPED_TRACE(name);
        // The Escape of the round before has freed the form, so the second and third rounds open a
        // new one.
        if (form.isNull())
            SetUp();
        auto* target = form->findChild<QWidget*>(QLatin1String(name));
        ASSERT_NE(target, nullptr);
        // This would not pass as an address for sending, yet it must not keep the form from
        // closing.
        form->Edit1->setText(QStringLiteral("ann"));
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
        // The key goes to the child and not to the form, so this checks that it takes effect from
        // there.
        QCoreApplication::sendEvent(target, &esc);
        EXPECT_TRUE(closed());
    }
}

TEST_F(FeedbackFormTest, MessageIsLimitedTo10000Characters) {
    // Leaves room for two more characters: of "XYZW" just "XY" goes in, and the text after the
    // cursor is kept. Positions 5 to 7 then read "XYa", and the size is 10000.
    form->Memo1->setPlainText(QString(9998, QLatin1Char('a')));
    // textCursor() returns a copy, so the moved cursor has to be set back to take effect.
    QTextCursor cursor = form->Memo1->textCursor();
    cursor.setPosition(5);
    form->Memo1->setTextCursor(cursor);
    form->Memo1->insertPlainText(QStringLiteral("XYZW"));
    EXPECT_EQ(form->Memo1->toPlainText().size(), 10000);
    EXPECT_EQ(form->Memo1->toPlainText().mid(5, 3), QStringLiteral("XYa"));
}

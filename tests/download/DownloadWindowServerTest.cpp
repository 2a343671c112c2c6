// The whole road through the main window: Manual Setup, Connect, tick the mailboxes, Start
// Download; against a private Dovecot (every file holds the bytes the server was given)
// and the scripted server (Disconnect while a fetch waits).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include "DialogCloser.h"
#include "FakeDesktop.h"
#include "WindowTestSetup.h"
#include "DovecotFixture.h"
#include "DownloadCorpus.h"
#include "DownloadTestSupport.h"
#include "ScriptedImapServer.h"
#include "app/ui/AppForm.h"

namespace {

using download::FileNameStyle;
using downloadtest::corpusMailboxes;

// Closes each modal message box as it appears and keeps its caption and text.
class BoxCloser {
public:
    QStringList shown;

private:
    testsupport::DialogCloser m_closer{[this](QDialog& dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(&dialog))
            shown.push_back(box->windowTitle() + QStringLiteral(": ") + box->text());
    }};
};

// Restores SSL_CERT_FILE: the window trusts only the system's roots, and for this test the
// generated CA stands in for them.
class TrustedCa {
public:
    explicit TrustedCa(const QString& pem)
        : m_old(qgetenv("SSL_CERT_FILE")), m_had(qEnvironmentVariableIsSet("SSL_CERT_FILE")) {
        qputenv("SSL_CERT_FILE", pem.toLocal8Bit());
    }
    ~TrustedCa() {
        if (m_had)
            qputenv("SSL_CERT_FILE", m_old);
        else
            qunsetenv("SSL_CERT_FILE");
    }

private:
    QByteArray m_old;
    bool m_had;
};

// The scripted server's account, by Manual Setup in plain text, saving into destination.
void fillScriptedAccount(TAppForm& form, quint16 port, const QString& destination) {
    form.EditEmail->setText(QStringLiteral("ann@example.org"));
    form.CheckBox2->setChecked(true);
    form.Edit1->setText(QStringLiteral("127.0.0.1"));
    form.SpinEdit1->setValue(port);
    form.ComboBox1->setCurrentIndex(0);   // "No TLS"
    form.Edit2->setText(QStringLiteral("ann"));
    form.Edit3->setText(QStringLiteral("secret"));
    form.Edit4->setText(destination);
}

}   // namespace

TEST(DownloadWindowDovecot, StartDownloadWritesTheServersBytes) {
    QString why;
    std::unique_ptr<testsupport::DovecotFixture> dovecot = testsupport::DovecotFixture::start(&why);
    QUARVEL_REQUIRE_DOVECOT(dovecot, why);
    const QString stored = downloadtest::storeCorpus(*dovecot);
    ASSERT_EQ(stored, QString()) << stored.toStdString();
    downloadtest::PinnedTimeZone zone;
    TrustedCa ca(dovecot->caFile());
    QTemporaryDir config;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());

    testsupport::FakeDesktop desktop;
    TAppForm form(desktop, testsupport::windowSetup());
    form.show();
    form.EditEmail->setText(QStringLiteral("quarvel@localhost"));
    form.CheckBox2->setChecked(true);   // Manual Setup
    form.Edit1->setText(dovecot->host());
    form.SpinEdit1->setValue(dovecot->tlsPort());
    form.ComboBox1->setCurrentIndex(1);   // "Implicit TLS"
    form.Edit2->setText(dovecot->user());
    form.Edit3->setText(dovecot->password());
    form.Edit4->setText(out.path());
    form.RadioButton4->setChecked(true);   // "ID Datetime Subject.eml"
    form.Button1->click();
    ASSERT_EQ(form.statusText(), QStringLiteral("Connected"));
    ASSERT_TRUE(form.Button2->isEnabled());

    QStringList ticked;
    for (int i = 0; i < form.ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = form.ListView1->topLevelItem(i);
        for (const downloadtest::CorpusMailbox& m : corpusMailboxes()) {
            if (item->text(0) == m.shown) {
                item->setCheckState(0, Qt::Checked);
                ticked << m.shown;
            }
        }
    }
    EXPECT_EQ(ticked.size(), qsizetype(corpusMailboxes().size())) << ticked.join(u'|').toStdString();

    BoxCloser boxes;
    form.Button2->click();

    EXPECT_EQ(boxes.shown.join(QStringLiteral(" | ")).toStdString(), "Finished: Total Downloaded EML Files: 9");
    EXPECT_EQ(form.statusText(), QStringLiteral("Download finished"));
    for (std::size_t i = 0; i < corpusMailboxes().size(); ++i) {
        SCOPED_TRACE(corpusMailboxes()[i].folder.toStdString());
        const std::map<QString, QByteArray> files = downloadtest::filesIn(out.filePath(corpusMailboxes()[i].folder));
        EXPECT_EQ(files, downloadtest::expectedFiles(FileNameStyle::IdDatetimeSubject, i))
            << downloadtest::namesOf(files).join(u'|').toStdString();
    }
    EXPECT_TRUE(form.Button2->isEnabled());

    form.Button1->click();
    EXPECT_EQ(form.statusText(), QStringLiteral("Disconnected"));
}

// With "Skip messages already downloaded" a second run writes nothing; its box says what
// was already there, and "Open Folder" opens the destination.
TEST(DownloadWindowDovecot, SecondRunSaysWhatWasAlreadyThereAndOpensTheFolder) {
    QString why;
    std::unique_ptr<testsupport::DovecotFixture> dovecot = testsupport::DovecotFixture::start(&why);
    QUARVEL_REQUIRE_DOVECOT(dovecot, why);
    dovecot->addMessage("INBOX", "Subject: one\r\n\r\nbody\r\n");
    dovecot->addMessage("INBOX", "Subject: two\r\n\r\nbody\r\n");
    TrustedCa ca(dovecot->caFile());
    QTemporaryDir config;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    TAppForm form(desktop, testsupport::windowSetup());
    form.show();
    form.EditEmail->setText(QStringLiteral("quarvel@localhost"));
    form.CheckBox2->setChecked(true);
    form.Edit1->setText(dovecot->host());
    form.SpinEdit1->setValue(dovecot->tlsPort());
    form.ComboBox1->setCurrentIndex(1);
    form.Edit2->setText(dovecot->user());
    form.Edit3->setText(dovecot->password());
    form.Edit4->setText(out.path());
    form.CheckBox5->setChecked(true);
    form.Button1->click();
    ASSERT_EQ(form.statusText(), QStringLiteral("Connected"));
    for (int i = 0; i < form.ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = form.ListView1->topLevelItem(i);
        item->setCheckState(0, item->text(0) == QLatin1String("INBOX") ? Qt::Checked : Qt::Unchecked);
    }
    {
        BoxCloser boxes;
        form.Button2->click();
        EXPECT_EQ(boxes.shown, QStringList{QStringLiteral("Finished: Total Downloaded EML Files: 2")});
    }
    QString shown;
    testsupport::DialogCloser openFolder([&](QDialog& dialog) {
        auto* box = qobject_cast<QMessageBox*>(&dialog);
        ASSERT_NE(box, nullptr);
        shown = box->windowTitle() + QStringLiteral(": ") + box->text();
        auto* open = box->findChild<QPushButton*>(QStringLiteral("ButtonOpenFolder"));
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->text(), QStringLiteral("Open Folder"));
        // Pressed once the box's own loop runs, before the closer's answer.
        QMetaObject::invokeMethod(open, &QPushButton::click, Qt::QueuedConnection);
    });
    form.Button2->click();
    EXPECT_EQ(shown, QStringLiteral("Finished: Total Downloaded EML Files: 0\nAlready there: 2"));
    EXPECT_EQ(desktop.files, QStringList{out.path()});
    form.Button1->click();
    form.CheckBox5->setChecked(false);   // the tests' settings file is shared: leave it as found
}

// Pipelined and with "Fetch one message at a time" ticked.
class DownloadWindowWire : public ::testing::TestWithParam<bool> {};

TEST_P(DownloadWindowWire, DisconnectWhileAFetchWaitsStopsTheRunQuietly) {
    const bool oneAtATime = GetParam();
    const QByteArray first = "Subject: one\r\n\r\n.\r\nbody\r\n";
    testsupport::ScriptedImapServer server;
    QTemporaryDir config;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    TAppForm form(desktop, testsupport::windowSetup());
    form.show();
    fillScriptedAccount(form, server.port(), out.path());
    form.RadioButton1->setChecked(true);   // "ID.eml"
    form.CheckBox3->setChecked(oneAtATime);
    form.CheckBox4->setChecked(false);           // "Leave messages unread" off: SELECT and RFC822, as scripted
    form.CheckBoxReconnect->setChecked(false);   // no UID SEARCH up front, as scripted
    // The user presses Disconnect while the client waits for message 2: once the server
    // holds that FETCH, the press goes in at the window's next pump point that shows
    // message 2 (pipelined, message 1 may still be being taken at the first one).
    bool clickedWhileWaiting = false;
    QString progressShown;
    std::function<void()> press = [&] {
        if (form.statusText() != QStringLiteral("Downloading 2 of 3 from INBOX...")) {
            QTimer::singleShot(0, &form, press);   // the next pump point
            return;
        }
        clickedWhileWaiting = form.IdIMAP41->busy();
        progressShown = form.ProgressBar1->isVisible() ? form.ProgressBar1->text() : QStringLiteral("(hidden)");
        form.Button1->click();
    };
    server.onMarker = [&](const std::string&) { QMetaObject::invokeMethod(&form, press, Qt::QueuedConnection); };
    std::vector<std::string> script{"S: * OK ready",
                                    "C: C1 LOGIN ann \"secret\"",
                                    "S: * CAPABILITY IMAP4rev1",
                                    "S: C1 OK in",
                                    "C: C2 LIST \"\" *",
                                    "S: * LIST () \"/\" INBOX",
                                    "S: C2 OK",
                                    "C: C3 SELECT \"INBOX\"",
                                    "S: * 3 EXISTS",
                                    "S: C3 OK",
                                    "C: C4 SELECT \"INBOX\"",
                                    "S: * 3 EXISTS",
                                    "S: C4 OK",
                                    "C: C5 FETCH 1 (RFC822)",
                                    "S: * 1 FETCH (RFC822 {" + std::to_string(first.size()) + "}",
                                    "B:" + first.toStdString(),
                                    "S: )",
                                    "S: C5 OK",
                                    "C: C6 FETCH 2 (RFC822)"};
    if (!oneAtATime)
        script.push_back("C: C7 FETCH 3 (RFC822)");   // asked for ahead
    script.push_back("M: fetch 2 waits");
    script.push_back("HOLD");
    server.play(script);
    form.Button1->click();
    ASSERT_EQ(form.statusText(), QStringLiteral("Connected"));
    form.ListView1->topLevelItem(0)->setCheckState(0, Qt::Checked);

    BoxCloser boxes;
    form.Button2->click();

    EXPECT_EQ(server.finish(), "");   // nothing after FETCH 2: no LOGOUT slipped in
    EXPECT_TRUE(clickedWhileWaiting);
    // No error box: one box that says the run was stopped, with the figures so far.
    // Message 2, awaited at the stop, and message 3 (asked for ahead, or never asked for)
    // are given up with it: every message is accounted for.
    EXPECT_EQ(boxes.shown.join(QStringLiteral(" | ")).toStdString(),
              std::string("Stopped: The download was stopped.\nTotal Downloaded EML Files: 1\nNot downloaded: 2"));
    EXPECT_EQ(downloadtest::filesIn(out.filePath(QStringLiteral("INBOX"))),
              (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), first}}));
    EXPECT_EQ(form.statusText(), QStringLiteral("Download stopped"));
    EXPECT_EQ(form.Button1->text(), QStringLiteral("Connect"));
    EXPECT_FALSE(form.Button2->isEnabled());
    EXPECT_EQ(form.ListView1->topLevelItemCount(), 0);
    // Beside the status text during the run: one of three done, what came of what is expected
    // (small messages in KB); gone after, and reset.
    EXPECT_TRUE(progressShown.startsWith(QStringLiteral("1 of 3, 1 KB of 1 KB, "))) << progressShown.toStdString();
    EXPECT_FALSE(form.ProgressBar1->isVisible());
    EXPECT_EQ(form.ProgressBar1->value(), form.ProgressBar1->minimum() - 1);   // QProgressBar::reset()
}

// Closing the window while a fetch waits asks first; Yes stops the run and ends the program
// with no further box, No lets the run go on to its usual end.
class DownloadWindowClose : public ::testing::TestWithParam<bool> {};

TEST_P(DownloadWindowClose, ClosingDuringARunAsksAndYesEndsTheProgram) {
    const bool yes = GetParam();
    const QByteArray body = "Subject: one\r\n\r\nbody\r\n";
    const std::string literal = "{" + std::to_string(body.size()) + "}";
    testsupport::ScriptedImapServer server;
    QTemporaryDir config;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    desktop.answerYes = yes;
    int ended = 0;
    AppFormSetup setup = testsupport::windowSetup();
    setup.endProgram = [&] { ++ended; };
    TAppForm form(desktop, setup);
    form.show();
    fillScriptedAccount(form, server.port(), out.path());
    form.CheckBox3->setChecked(true);            // one at a time: FETCH 2 goes out once 1 is in
    form.CheckBox4->setChecked(false);           // SELECT and RFC822, as scripted
    form.CheckBoxReconnect->setChecked(false);   // no UID SEARCH up front, as scripted
    server.onMarker = [&](const std::string& marker) {
        QMetaObject::invokeMethod(
            &form,
            [&, marker] {
                form.close();   // answered by the desktop at once
                if (marker == "fetch 2 waits")
                    server.open("go on");   // after No the server answers
            },
            Qt::QueuedConnection);
    };
    std::vector<std::string> script{"S: * OK ready",
                                    "C: C1 LOGIN ann \"secret\"",
                                    "S: * CAPABILITY IMAP4rev1",
                                    "S: C1 OK in",
                                    "C: C2 LIST \"\" *",
                                    "S: * LIST () \"/\" INBOX",
                                    "S: C2 OK",
                                    "C: C3 SELECT \"INBOX\"",
                                    "S: * 2 EXISTS",
                                    "S: C3 OK",
                                    "C: C4 SELECT \"INBOX\"",
                                    "S: * 2 EXISTS",
                                    "S: C4 OK",
                                    "C: C5 FETCH 1 (RFC822)",
                                    "S: * 1 FETCH (RFC822 " + literal,
                                    "B:" + body.toStdString(),
                                    "S: )",
                                    "S: C5 OK",
                                    "C: C6 FETCH 2 (RFC822)",
                                    "M: fetch 2 waits"};
    if (yes) {
        script.push_back("HOLD");   // stopped: the dropped FETCH closes the connection, no LOGOUT after it
    } else {
        for (const char* step : {"G: go on", "S: * 2 FETCH (RFC822 ", "B:", "S: )", "S: C6 OK"}) {
            std::string line = step;
            if (line == "S: * 2 FETCH (RFC822 ")
                line += literal;
            else if (line == "B:")
                line += body.toStdString();
            script.push_back(line);
        }
        script.push_back("C: C7 LOGOUT");   // the window closed at last, after the run
        script.push_back("S: C7 OK");
    }
    server.play(script);
    form.Button1->click();
    ASSERT_EQ(form.statusText(), QStringLiteral("Connected"));
    form.ListView1->topLevelItem(0)->setCheckState(0, Qt::Checked);

    BoxCloser boxes;
    form.Button2->click();
    EXPECT_EQ(desktop.questions,
              QStringList{QStringLiteral("ZELMARK - Quarvel|A download is running. Stop it and quit?")});
    if (yes) {
        EXPECT_EQ(boxes.shown, QStringList{});   // no error, no closing box
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(server.finish(), "");
    } else {
        EXPECT_EQ(boxes.shown.join(QStringLiteral(" | ")).toStdString(), "Finished: Total Downloaded EML Files: 2");
        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(form.isVisible());
        form.close();   // no run now: closes as ever, with LOGOUT
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(desktop.questions.size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, DownloadWindowClose, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Yes" : "No"; });

INSTANTIATE_TEST_SUITE_P(Modes, DownloadWindowWire, ::testing::Bool(), downloadtest::modeName);

TEST(DownloadWindowUnselectable, MailboxThatCannotBeSelectedKeepsItsRowAndDownloadsNothing) {
    testsupport::ScriptedImapServer server;
    server.play({"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * OK [ALERT] Quota 95% used",
                 "S: * CAPABILITY IMAP4rev1", "S: C1 OK in", "C: C2 LIST \"\" *",
                 "S: * LIST (\\Noselect \\HasChildren) \"/\" Archive", "S: * LIST () \"/\" INBOX", "S: C2 OK",
                 "C: C3 EXAMINE \"INBOX\"", "S: * 0 EXISTS", "S: C3 OK",
                 // Start Download with only Archive ticked sends nothing.
                 "C: C4 LOGOUT", "S: C4 OK"});
    QTemporaryDir config;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    TAppForm form(desktop, testsupport::windowSetup());
    form.show();
    fillScriptedAccount(form, server.port(), out.path());
    form.Button1->click();
    ASSERT_EQ(form.statusText(), QStringLiteral("Connected"));
    ASSERT_EQ(form.ListView1->topLevelItemCount(), 2);
    QTreeWidgetItem* archive = form.ListView1->topLevelItem(0);
    EXPECT_EQ(archive->text(0), QStringLiteral("Archive"));
    EXPECT_EQ(archive->text(1), QStringLiteral("-"));

    // The server's [ALERT] reached the user in a message box of the window.
    QStringList alerts;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
            alerts << box->text();
            box->close();
        }
    }
    EXPECT_EQ(alerts, QStringList{QStringLiteral("[ALERT] Quota 95% used")});

    archive->setCheckState(0, Qt::Checked);
    BoxCloser boxes;
    form.Button2->click();
    EXPECT_EQ(boxes.shown.join(QStringLiteral(" | ")).toStdString(), "Finished: Total Downloaded EML Files: 0");
    EXPECT_FALSE(QFileInfo::exists(out.filePath(QStringLiteral("Archive"))));
    form.Button1->click();
    EXPECT_EQ(server.finish(), "");
}

// The connection drops while message 2 comes in: the status bar says the window connects
// again, the run carries on with message 2 by its UID, and the usual closing box counts the
// reconnect.
TEST(DownloadWindowReconnect, ACutMidRunReconnectsAndFinishesAsUsual) {
    const QByteArray first = "Subject: one\r\n\r\nbody 1\r\n";
    const QByteArray second = "Subject: two\r\n\r\nbody 2\r\n";
    testsupport::ScriptedImapServer server;
    QTemporaryDir config;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    AppFormSetup setup = testsupport::windowSetup();
    QStringList statusWhileDown;
    std::string firstConnection = "not ended";
    TAppForm* shown = nullptr;
    setup.reconnectWait = [&](std::chrono::milliseconds) {
        statusWhileDown << shown->statusText();
        if (statusWhileDown.size() > 1)
            return true;
        firstConnection = server.finish();
        server.play({"S: * OK ready", "C: C1 LOGIN ann \"secret\"", "S: * CAPABILITY IMAP4rev1", "S: C1 OK in",
                     "C: C2 SELECT \"INBOX\"", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 9] ok", "S: C2 OK",
                     "C: C3 UID SEARCH ALL", "S: * SEARCH 11 12", "S: C3 OK",
                     // the rest of the cut message, from where it stopped (one byte more than left)
                     "C: C4 UID FETCH 12 (UID BODY[]<5." + std::to_string(second.size() - 5 + 1) + ">)",
                     "S: * 2 FETCH (UID 12 BODY[]<5> {" + std::to_string(second.size() - 5) + "}",
                     "B:" + second.mid(5).toStdString(), "S: )", "S: C4 OK", "C: C5 LOGOUT", "S: * BYE", "S: C5 OK"});
        return true;
    };
    TAppForm form(desktop, setup);
    shown = &form;
    form.show();
    fillScriptedAccount(form, server.port(), out.path());
    form.RadioButton1->setChecked(true);                // "ID.eml"
    form.CheckBox3->setChecked(true);                   // one at a time, as scripted
    form.CheckBox4->setChecked(false);                  // SELECT and RFC822, as scripted
    ASSERT_TRUE(form.CheckBoxReconnect->isChecked());   // the default
    server.play({"S: * OK ready",
                 "C: C1 LOGIN ann \"secret\"",
                 "S: * CAPABILITY IMAP4rev1",
                 "S: C1 OK in",
                 "C: C2 LIST \"\" *",
                 "S: * LIST () \"/\" INBOX",
                 "S: C2 OK",
                 "C: C3 SELECT \"INBOX\"",
                 "S: * 2 EXISTS",
                 "S: C3 OK",
                 "C: C4 SELECT \"INBOX\"",
                 "S: * 2 EXISTS",
                 "S: * OK [UIDVALIDITY 9] ok",
                 "S: C4 OK",
                 "C: C5 UID SEARCH ALL",
                 "S: * SEARCH 11 12",
                 "S: C5 OK",
                 "C: C6 FETCH 1 (RFC822)",
                 "S: * 1 FETCH (RFC822 {" + std::to_string(first.size()) + "}",
                 "B:" + first.toStdString(),
                 "S: )",
                 "S: C6 OK",
                 "C: C7 FETCH 2 (RFC822)",
                 "S: * 2 FETCH (RFC822 {" + std::to_string(second.size()) + "}",
                 "B:" + second.left(5).toStdString(),
                 "X"});
    form.Button1->click();
    ASSERT_EQ(form.statusText(), QStringLiteral("Connected"));
    form.ListView1->topLevelItem(0)->setCheckState(0, Qt::Checked);

    BoxCloser boxes;
    form.Button2->click();

    EXPECT_EQ(firstConnection, "");
    EXPECT_EQ(statusWhileDown, QStringList{QStringLiteral("Connection lost; reconnecting in 1 s (attempt 1 of 5)...")});
    EXPECT_EQ(boxes.shown.join(QStringLiteral(" | ")).toStdString(),
              std::string("Finished: Total Downloaded EML Files: 2\nReconnected: 1"));
    EXPECT_EQ(downloadtest::filesIn(out.filePath(QStringLiteral("INBOX"))),
              (std::map<QString, QByteArray>{{QStringLiteral("1.eml"), first}, {QStringLiteral("2.eml"), second}}));
    EXPECT_EQ(form.statusText(), QStringLiteral("Download finished"));
    form.Button1->click();   // Disconnect: LOGOUT on the new connection
    EXPECT_EQ(server.finish(), "");
}

// Disconnect while the window waits to connect again ends the wait at once: no attempt is
// made, and the run ends as a stopped one.
TEST(DownloadWindowReconnect, DisconnectDuringTheWaitStopsTheRun) {
    const QByteArray first = "Subject: one\r\n\r\nbody 1\r\n";
    testsupport::ScriptedImapServer server;
    QTemporaryDir config;
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    TAppForm form(desktop, testsupport::windowSetup());   // the window's own wait
    form.show();
    fillScriptedAccount(form, server.port(), out.path());
    form.RadioButton1->setChecked(true);
    form.CheckBox3->setChecked(true);
    form.CheckBox4->setChecked(false);
    server.play({"S: * OK ready",
                 "C: C1 LOGIN ann \"secret\"",
                 "S: * CAPABILITY IMAP4rev1",
                 "S: C1 OK in",
                 "C: C2 LIST \"\" *",
                 "S: * LIST () \"/\" INBOX",
                 "S: C2 OK",
                 "C: C3 SELECT \"INBOX\"",
                 "S: * 2 EXISTS",
                 "S: C3 OK",
                 "C: C4 SELECT \"INBOX\"",
                 "S: * 2 EXISTS",
                 "S: * OK [UIDVALIDITY 9] ok",
                 "S: C4 OK",
                 "C: C5 UID SEARCH ALL",
                 "S: * SEARCH 11 12",
                 "S: C5 OK",
                 "C: C6 FETCH 1 (RFC822)",
                 "S: * 1 FETCH (RFC822 {" + std::to_string(first.size()) + "}",
                 "B:" + first.toStdString(),
                 "S: )",
                 "S: C6 OK",
                 "C: C7 FETCH 2 (RFC822)",
                 "X"});
    form.Button1->click();
    ASSERT_EQ(form.statusText(), QStringLiteral("Connected"));
    form.ListView1->topLevelItem(0)->setCheckState(0, Qt::Checked);
    // Pressed at the window's first event once the wait has begun.
    QString statusAtPress;
    std::function<void()> press = [&] {
        if (!form.statusText().startsWith(QStringLiteral("Connection lost"))) {
            QTimer::singleShot(0, &form, press);
            return;
        }
        statusAtPress = form.statusText();
        form.Button1->click();
    };
    QTimer::singleShot(0, &form, press);

    BoxCloser boxes;
    form.Button2->click();

    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(statusAtPress, QStringLiteral("Connection lost; reconnecting in 1 s (attempt 1 of 5)..."));
    EXPECT_EQ(boxes.shown.join(QStringLiteral(" | ")).toStdString(),
              std::string("Stopped: The download was stopped.\nTotal Downloaded EML Files: 1\nNot downloaded: 1"));
    EXPECT_EQ(form.statusText(), QStringLiteral("Download stopped"));
}

/*
 * Drives a TAppForm against a temporary settings file and checks both directions: what the window
 * shows after reading the file, and which keys reach the file when a control changes. A test
 * usually writes the file, calls start(), operates the widgets, and then reads the file back
 * through key() or iniBytes(). Calling start() again over the same folders stands for a program
 * restart. Several tests also compare the window, captured by shown(), with loadStoredAccount, so
 * that loading with and without a window stays in step.
 */
#include "app/ui/AppForm.h"

#include "app/StoredAccount.h"
#include "platform/PasswordProtector.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/ui/WindowDesktop.h"

#include "FakeDesktop.h"
#include "QtPrinters.h"
#include "WindowTestSetup.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

// Default handed to ReadString by key(), so a test can tell a missing key from one that is stored
// with an empty value, as Password is while Save Password is unticked.
const QString kAbsent = QStringLiteral("(absent)");

// Each test has its own program folder (where the settings file goes) and config folder
// (where the password key goes); question, error report and restart are recorded.
class AppFormSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before a form is built or forCurrentUser() is called, because the password
        // key's path is found under this folder.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        desktop.onReportError = [this](const QString& message) { reports << message; };
        // Counts the request and reports success without launching anything, so a reset can run to
        // its end inside the test process.
        desktop.onRestartProgram = [this] {
            ++restarts;
            return true;
        };
    }

    // Builds a form over the current contents of the program folder. The question handler reads
    // answerYes through this when the question is asked, so a test may set the answer after
    // start() has returned. With realQuestion the call goes to realDesktop instead, and nothing is
    // added to questions.
    std::unique_ptr<TAppForm> start(bool realQuestion = false) {
        desktop.onAskYesNo = [this, realQuestion](const QString& caption, const QString& text) {
            if (realQuestion)
                return realDesktop.askYesNo(caption, text);
            questions << caption + QLatin1Char('|') + text;
            return answerYes;
        };
        AppFormSetup setup = testsupport::windowSetup();
        setup.settingsProgramFolder = program.path();
        auto form = std::make_unique<TAppForm>(desktop, setup);
        // The question box becomes a child of its owner, which is how RestartQuestionIsYesThenNo
        // finds it with findChild on the form.
        realDesktop.setOwner(form.get());
        return form;
    }
    QString iniPath() const { return program.filePath(QStringLiteral("settings.ini")); }
    // Replaces the whole file with exactly these bytes; no text mode is used, so the tests spell
    // out each \r\n themselves. A failed ASSERT_TRUE returns from this helper only, and the
    // calling test goes on.
    void writeIni(const QByteArray& text) const {
        QFile file(iniPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    // A file that cannot be opened gives an empty array, the same as an empty file. Tests that
    // care about the difference ask QFileInfo::exists.
    QByteArray iniBytes() const {
        QFile file(iniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Opens its own TSettingsIni on the path for each call, so the answer comes from what the form
    // has put in the file and not from the form's own state.
    QString key(const char* name) const {
        return app::TSettingsIni(iniPath()).ReadString(QString::fromUtf8(name), kAbsent);
    }
    // Selecting the old text first makes the first key replace it. Typing passes through each
    // intermediate text, so "143" is seen by the field as 1, 14 and 143, which setValue would not
    // reproduce.
    static void typeInto(QSpinBox* spin, const QString& text) {
        spin->findChild<QLineEdit*>()->selectAll();
        QTest::keyClicks(spin, text);
    }
    // Delivers the focus-out event directly, since a real focus change depends on an active window
    // and these tests never show the form. QSpinBox corrects out-of-range text when it gets this
    // event.
    static void leave(QWidget* field) {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(field, &out);
    }
    // What the window shows, in the form loadStoredAccount gives it.
    static app::StoredAccount shown(const TAppForm& form) {
        // Reconnect, PublicSettingsLookup and LinkDuplicates keep the struct's own defaults here,
        // and expectSame does not compare them; the test that walks kSettingsFlags checks those
        // three.
        app::StoredAccount a;
        a.Email = form.EditEmail->text();
        a.Server = form.Edit1->text();
        a.Port = form.SpinEdit1->value();
        a.Tls = form.ComboBox1->currentText();
        a.Ssl = form.ComboBox2->currentText();
        a.Username = form.Edit2->text();
        a.Password = form.Edit3->text();
        a.SavePassword = form.CheckBox1->isChecked();
        a.Directory = form.Edit4->text();
        a.RangeStart = form.SpinEditStart->value();
        a.RangeStop = form.SpinEditStop->value();
        // The checked button's caption is itself the stored value, so changing a caption also
        // changes which FilenameStyle lines in existing files still match.
        for (QRadioButton* r : {form.RadioButton1, form.RadioButton2, form.RadioButton3, form.RadioButton4,
                                form.RadioButton5, form.RadioButton6}) {
            if (r->isChecked())
                a.FilenameStyle = r->text();
        }
        a.ManualSetup = form.CheckBox2->isChecked();
        a.LeaveUnread = form.CheckBox4->isChecked();
        a.SkipDownloaded = form.CheckBox5->isChecked();
        a.OneAtATime = form.CheckBox3->isChecked();
        a.StatusHint = form.statusText();
        return a;
    }
    // Compares field by field with EXPECT, so one run names each field that differs. A field added
    // to shown() needs a line here as well, or it goes unchecked.
    static void expectSame(const app::StoredAccount& a, const app::StoredAccount& b) {
        EXPECT_EQ(a.Email, b.Email);
        EXPECT_EQ(a.Server, b.Server);
        EXPECT_EQ(a.Port, b.Port);
        EXPECT_EQ(a.Tls, b.Tls);
        EXPECT_EQ(a.Ssl, b.Ssl);
        EXPECT_EQ(a.Username, b.Username);
        EXPECT_EQ(a.Password, b.Password);
        EXPECT_EQ(a.SavePassword, b.SavePassword);
        EXPECT_EQ(a.Directory, b.Directory);
        EXPECT_EQ(a.RangeStart, b.RangeStart);
        EXPECT_EQ(a.RangeStop, b.RangeStop);
        EXPECT_EQ(a.FilenameStyle, b.FilenameStyle);
        EXPECT_EQ(a.ManualSetup, b.ManualSetup);
        EXPECT_EQ(a.LeaveUnread, b.LeaveUnread);
        EXPECT_EQ(a.SkipDownloaded, b.SkipDownloaded);
        EXPECT_EQ(a.OneAtATime, b.OneAtATime);
        EXPECT_EQ(a.StatusHint, b.StatusHint);
    }

    // The folders are deleted with the fixture. Forms are locals of the test bodies, so they are
    // destroyed before the desktop and the folders they use.
    QTemporaryDir program;
    QTemporaryDir config;
    testsupport::FakeDesktop desktop;
    WindowDesktop realDesktop;   // for the one test that looks at the real question box
    QStringList reports;
    QStringList questions;
    // No by default, so a test has to opt in before a reset can delete anything.
    bool answerYes = false;
    int restarts = 0;
};

const QString kGmailHint = QStringLiteral("Create \"Google App Password\". More Info: https://") +
                           QStringLiteral(QUARVEL_MAKER_HOST "/blog/how-to-download-emails-from-gmail/");

}   // namespace

// Building the form fills in defaults and preset values, and none of that may count as a change
// worth storing. The file must appear neither in the program folder nor under the config folder.
TEST_F(AppFormSettingsTest, AStartWithoutChangesCreatesNoFile) {
    const auto form = start();
    EXPECT_EQ(form->settingsLocation().SettingsPath, iniPath());
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
    EXPECT_FALSE(QFileInfo::exists(config.path() + QStringLiteral("/ZELMARK/Quarvel/settings.ini")));
    expectSame(shown(*form), app::initialAccount());
    EXPECT_TRUE(reports.isEmpty());
}

// Pins the order of loading: the address gives a guessed server, a stored Username then replaces
// the guessed one, and stored Server, port and TLS count only if ManualSetup is exactly ON. In the
// second case ManualSetup=on leaves the box unticked, so mail.example.org is passed over for
// imap.example.org, guessed from the address. In the third, port 0 falls back to 993.
TEST_F(AppFormSettingsTest, LoadSettingsOrder) {
    const struct {
        const char* name;
        const char* ini;
        const char* server;
        const char* user;
        int port;
        const char* tls;
        bool manual;
        // Used only as a flag: any non-empty text means the full kGmailHint is expected, and an
        // empty one means no status text.
        const char* hint;
    } kCases[] = {
        {"stored user name wins over the guess", "[Settings]\r\nEmail=ann@gmail.com\r\nUsername=ann.lee\r\n",
         "imap.gmail.com", "ann.lee", 993, "Implicit TLS", false, "gmail"},
        {"ManualSetup \"on\" is not recognised",
         "[Settings]\r\nEmail=ann@example.org\r\nManualSetup=on\r\nServer=mail.example.org\r\n", "imap.example.org",
         "ann@example.org", 993, "Implicit TLS", false, ""},
        {"Manual Setup: stored server, port 0 is no port, TLS in other case matches nothing",
         "[Settings]\r\nEmail=ann@example.org\r\nManualSetup=ON\r\nServer=mail.example.org\r\nServerPort=0\r\n"
         "TLS=explicit tls\r\nSSL=TLSv1_2\r\n",
         "mail.example.org", "ann@example.org", 993, "Implicit TLS", true, ""},
        {"Manual Setup with a stored port and TLS",
         "[Settings]\r\nManualSetup=ON\r\nServerPort=143\r\nTLS=Require TLS\r\nUsername=ann\r\n", "imap.example.com",
         "ann", 143, "Require TLS", true, ""},
        {"unknown filename style and range 0", "[Settings]\r\nFilenameStyle=subject.eml\r\nRangeStart=0\r\n",
         "imap.example.com", "yourname@example.com", 993, "Implicit TLS", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        writeIni(c.ini);
        const auto form = start();
        EXPECT_EQ(form->Edit1->text(), QString::fromUtf8(c.server));
        EXPECT_EQ(form->Edit2->text(), QString::fromUtf8(c.user));
        EXPECT_EQ(form->SpinEdit1->value(), c.port);
        EXPECT_EQ(form->ComboBox1->currentText(), QString::fromUtf8(c.tls));
        EXPECT_EQ(form->CheckBox2->isChecked(), c.manual);
        // The server field can be edited exactly when Manual Setup is ticked, so one expected
        // value serves both checks.
        EXPECT_EQ(form->Edit1->isEnabled(), c.manual);
        EXPECT_EQ(form->statusText(), *c.hint ? kGmailHint : QString());
        EXPECT_EQ(iniBytes(), QByteArray(c.ini)) << "loading leaves the file as it was";
        // The window-free load gives what the window shows.
        expectSame(shown(*form), app::loadStoredAccount(app::TSettingsIni(iniPath())));
    }
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(AppFormSettingsTest, RangeAndStyleLoad) {
    // 0x20 is read as hexadecimal, 2 * 16 = 32, while subject.eml differs from the caption
    // Subject.eml in case and so selects nothing.
    writeIni("[Settings]\r\nFilenameStyle=subject.eml\r\nRangeStart=0\r\nRangeStop=0x20\r\n");
    auto form = start();
    EXPECT_TRUE(form->RadioButton1->isChecked()) << "no match leaves ID.eml";
    EXPECT_EQ(form->SpinEditStart->value(), 1) << "0 shows as 1";
    EXPECT_EQ(form->SpinEditStop->value(), 32);
    // One more than the upper bound of 999999999, so the value is brought down to it. This time
    // the style equals the caption of RadioButton6 letter for letter.
    writeIni("[Settings]\r\nFilenameStyle=ID Datetime.eml\r\nRangeStart=1000000000\r\n");
    form = start();
    EXPECT_TRUE(form->RadioButton6->isChecked());
    EXPECT_EQ(form->SpinEditStart->value(), 999999999);
}

TEST_F(AppFormSettingsTest, BackupCheckBoxesLoadAndWrite) {
    auto form = start();
    EXPECT_TRUE(form->CheckBox4->isChecked()) << "Leave messages unread is ticked by default";
    EXPECT_FALSE(form->CheckBox5->isChecked());
    form->AdvancedOptions1->trigger();
    form->CheckBox4->click();
    EXPECT_EQ(key("LeaveUnread"), QStringLiteral("OFF"));
    form->CheckBox5->click();
    EXPECT_EQ(key("SkipDownloaded"), QStringLiteral("ON"));
    // The new form is built before the assignment destroys the old one. The values must therefore
    // already be in the file after each click; saving when the window closes would come too late
    // here.
    form = start();
    EXPECT_FALSE(form->CheckBox4->isChecked());
    EXPECT_TRUE(form->CheckBox5->isChecked());
}

TEST_F(AppFormSettingsTest, EverySwitchReadsAndWritesAlikeInTheWindowAndWithoutIt) {
    // Ties each key to its check box and its StoredAccount field through member pointers, so one
    // loop can test each flag in kSettingsFlags. A flag added there without an entry here fails
    // with "no box for".
    const std::map<QString, std::pair<QCheckBox * TAppForm::*, bool app::StoredAccount::*>> kBoxes = {
        {app::keys::ManualSetup, {&TAppForm::CheckBox2, &app::StoredAccount::ManualSetup}},
        {app::keys::LeaveUnread, {&TAppForm::CheckBox4, &app::StoredAccount::LeaveUnread}},
        {app::keys::SkipDownloaded, {&TAppForm::CheckBox5, &app::StoredAccount::SkipDownloaded}},
        {app::keys::OneAtATime, {&TAppForm::CheckBox3, &app::StoredAccount::OneAtATime}},
        {app::keys::Reconnect, {&TAppForm::CheckBoxReconnect, &app::StoredAccount::Reconnect}},
        {app::keys::PublicSettingsLookup, {&TAppForm::CheckBoxPublicLookup, &app::StoredAccount::PublicSettingsLookup}},
        {app::keys::LinkDuplicates, {&TAppForm::CheckBoxLinkDuplicates, &app::StoredAccount::LinkDuplicates}},
    };
    // Only the exact words ON and OFF decide a switch; a missing line, an empty value or lower
    // case leaves the flag's default. So "=off" still gives true for a flag that is on by default,
    // and "=on" gives false for one that is off by default.
    const struct {
        const char* line;   // the switch's line in the file
        bool ifOffByDefault, ifOnByDefault;
    } kValues[] = {
        {"", false, true},          {"=\r\n", false, true},   {"=ON\r\n", true, true},
        {"=OFF\r\n", false, false}, {"=on\r\n", false, true}, {"=off\r\n", false, true},
    };
    for (const app::SettingsFlag& flag : app::kSettingsFlags) {
        const auto found = kBoxes.find(flag.key);
        if (found == kBoxes.end()) {
            ADD_FAILURE() << "no box for " << flag.key.data();
            continue;
        }
        const auto [box, field] = found->second;
        for (const auto& v : kValues) {
            SCOPED_TRACE(QString(flag.key + QLatin1String(v.line)).toStdString());
            // The empty table entry writes the section header alone, so the key is missing
            // altogether, whereas "=\r\n" writes the key with an empty value.
            writeIni("[Settings]\r\n" + (*v.line ? flag.key.data() + QByteArray(v.line) : QByteArray()));
            const auto form = start();
            const bool expected = flag.byDefault ? v.ifOnByDefault : v.ifOffByDefault;
            EXPECT_EQ(((*form).*box)->isChecked(), expected);
            EXPECT_EQ(app::loadStoredAccount(app::TSettingsIni(iniPath())).*field, expected);
        }
        // The window writes what both read back.
        const auto form = start();
        ((*form).*box)->click();
        // The file still held the table's last line, "=off", which leaves the default, so the
        // click moved the box away from it: a flag that is off by default is now stored as ON, and
        // one that is on by default as OFF.
        const bool ticked = ((*form).*box)->isChecked();
        EXPECT_EQ(key(flag.key.data()), ticked ? QStringLiteral("ON") : QStringLiteral("OFF"));
        EXPECT_EQ(app::loadStoredAccount(app::TSettingsIni(iniPath())).*field, ticked);
        // The temporary form lives until the end of this statement, long enough to read the box
        // after a restart.
        EXPECT_EQ(((*start()).*box)->isChecked(), ticked);
    }
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(AppFormSettingsTest, TypingAnAddressWritesItAndTheGuessAtEveryKeystroke) {
    const auto form = start();
    // Removes the default address so that the typed text starts from nothing. This change stores
    // no server either, as the first step still finds the key absent.
    form->EditEmail->clear();
    const struct {
        char typed;
        const char* server;   // the Server key after the keystroke
    } kSteps[] = {{'a', "(absent)"}, {'@', "(absent)"}, {'b', "(absent)"},
                  {'.', "(absent)"}, {'c', "imap.b.c"}, {'d', "imap.b.cd"}};
    QString typed;
    for (const auto& step : kSteps) {
        typed += QLatin1Char(step.typed);
        SCOPED_TRACE(typed.toStdString());
        QTest::keyClick(form->EditEmail, step.typed);
        EXPECT_EQ(key("Email"), typed);
        EXPECT_EQ(key("Server"), QString::fromUtf8(step.server));
        EXPECT_EQ(key("Username"), typed);
    }
    form->EditEmail->clear();
    // The capital G must not stop the domain from matching the preset, while the user name keeps
    // the case in which the address was typed.
    QTest::keyClicks(form->EditEmail, QStringLiteral("Ann@Gmail.com"));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("imap.gmail.com"));
    EXPECT_EQ(form->Edit2->text(), QStringLiteral("Ann@Gmail.com"));
    EXPECT_EQ(form->statusText(), kGmailHint);
    EXPECT_EQ(key("Server"), QStringLiteral("imap.gmail.com"));
    EXPECT_EQ(key("TLS"), kAbsent) << "the presets' list selections write nothing";
    EXPECT_EQ(key("SSL"), kAbsent);
    EXPECT_EQ(key("ServerPort"), kAbsent) << "993 did not change";
}

TEST_F(AppFormSettingsTest, ManualSetupKeepsTheUsersValuesUntilUnticked) {
    const auto form = start();
    form->EditEmail->setText(QStringLiteral("ann@example.org"));
    form->CheckBox2->click();
    EXPECT_EQ(key("ManualSetup"), QStringLiteral("ON"));
    // The casts give the braced list a single element type, which the loop needs in order to
    // deduce it.
    for (QWidget* field : {static_cast<QWidget*>(form->Edit1), static_cast<QWidget*>(form->Edit2),
                           static_cast<QWidget*>(form->SpinEdit1), static_cast<QWidget*>(form->ComboBox1),
                           static_cast<QWidget*>(form->ComboBox2)})
        EXPECT_TRUE(field->isEnabled());
    form->Edit1->selectAll();
    QTest::keyClicks(form->Edit1, QStringLiteral("mail.hand.example"));
    typeInto(form->SpinEdit1, QStringLiteral("143"));
    // Uses a key press rather than setCurrentIndex because a selection made by code writes nothing
    // to the file, and the TLS check below needs a stored value.
    QTest::keyClick(form->ComboBox1, Qt::Key_Down);   // the user picks "Explicit TLS"
    EXPECT_EQ(key("Server"), QStringLiteral("mail.hand.example"));
    EXPECT_EQ(key("ServerPort"), QStringLiteral("143"));
    EXPECT_EQ(key("TLS"), QStringLiteral("Explicit TLS"));

    form->CheckBox2->click();   // unticked: the guess runs and stores its values
    EXPECT_FALSE(form->Edit1->isEnabled());
    EXPECT_EQ(key("ManualSetup"), QStringLiteral("OFF"));
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("imap.example.org"));
    EXPECT_EQ(key("Server"), QStringLiteral("imap.example.org"));
    EXPECT_EQ(key("ServerPort"), QStringLiteral("993"));
    EXPECT_EQ(form->ComboBox1->currentText(), QStringLiteral("Implicit TLS"));
    // The guess moved the list to Implicit TLS on screen only, and the file keeps the user's pick.
    // Ticking the box again therefore combines the guessed server and port, which were stored,
    // with the earlier Explicit TLS.
    EXPECT_EQ(key("TLS"), QStringLiteral("Explicit TLS"));

    form->CheckBox2->click();   // ticked again: the stored manual values
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("imap.example.org"));
    EXPECT_EQ(form->SpinEdit1->value(), 993);
    EXPECT_EQ(form->ComboBox1->currentText(), QStringLiteral("Explicit TLS"));

    // Editing the address with Manual Setup ticked replaces the server fields too.
    form->EditEmail->setText(QStringLiteral("bob@yahoo.com"));
    // This domain has its own preset; the plain pattern used for example.org would have given
    // imap.yahoo.com.
    EXPECT_EQ(form->Edit1->text(), QStringLiteral("imap.mail.yahoo.com"));
    EXPECT_EQ(form->ComboBox1->currentText(), QStringLiteral("Implicit TLS"));
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(AppFormSettingsTest, PortAndRangeFieldsWriteWhatIsTyped) {
    const auto form = start();
    // The port field is disabled until Manual Setup is ticked, and a disabled field takes no
    // typing.
    form->CheckBox2->click();
    form->SpinEdit1->findChild<QLineEdit*>()->selectAll();
    QTest::keyClick(form->SpinEdit1, Qt::Key_Backspace);
    // The fallback differs by field: an emptied port stores 0, which loading treats as no port and
    // shows as 993, while an emptied range field stores 1, as the end of this test shows.
    EXPECT_EQ(key("ServerPort"), QStringLiteral("0")) << "an emptied port field writes 0";

    form->AdvancedOptions1->trigger();
    typeInto(form->SpinEditStart, QStringLiteral("0"));
    EXPECT_EQ(key("RangeStart"), QStringLiteral("0")) << "the number typed, even outside the range";
    // Until now the 0 was only unfinished input. Losing focus makes the field correct itself to 1,
    // and that correction has to be stored too, or the file would keep the 0.
    leave(form->SpinEditStart);
    EXPECT_EQ(form->SpinEditStart->value(), 1);
    EXPECT_EQ(key("RangeStart"), QStringLiteral("1")) << "leaving the field brings it to the bound";
    typeInto(form->SpinEditStop, QStringLiteral("57"));
    EXPECT_EQ(key("RangeStop"), QStringLiteral("57"));
    form->SpinEditStop->findChild<QLineEdit*>()->selectAll();
    QTest::keyClick(form->SpinEditStop, Qt::Key_Delete);
    EXPECT_EQ(key("RangeStop"), QStringLiteral("1")) << "no number in the field writes 1";
}

TEST_F(AppFormSettingsTest, ThePasswordIsNeverInTheFileInClear) {
    auto form = start();
    const QString password = QStringLiteral("Zq7#Xw");   // no prefix of it occurs in the file's other text
    QString typed;
    // Searches the raw bytes for each prefix, Z, then Zq, and so on, so even a password stored
    // half typed would be noticed.
    for (const QChar c : password) {
        typed += c;
        QTest::keyClick(form->Edit3, c.toLatin1());
        EXPECT_EQ(key("Password"), QString()) << "Save Password unticked: the empty value";
        EXPECT_FALSE(iniBytes().contains(typed.toUtf8()));
    }
    form->CheckBox1->click();
    // Ticking the box must store the password already typed, with no further edit, and the value
    // must open again with the current user's key.
    const QString stored = key("Password");
    EXPECT_TRUE(platform::PasswordProtector::isProtected(stored));
    EXPECT_FALSE(iniBytes().contains("Zq7#Xw"));
    EXPECT_EQ(platform::PasswordProtector::forCurrentUser().unprotect(stored), password);
    const QFileInfo keyFile(platform::PasswordProtector::forCurrentUser().keyFilePath());
    EXPECT_TRUE(keyFile.absolutePath().startsWith(config.path())) << "the key is never beside the program";

    form = start();   // a restart reads it back
    EXPECT_EQ(form->Edit3->text(), password);
    EXPECT_TRUE(form->CheckBox1->isChecked());
    EXPECT_EQ(key("Password"), stored) << "a protected value is not rewritten at start";

    form->CheckBox1->click();
    EXPECT_EQ(key("Password"), QString()) << "unticking writes the empty value at once";
    // Typing after the box is unticked must go on storing the empty value, just as it did before
    // the box was first ticked.
    QTest::keyClick(form->Edit3, 'x');
    EXPECT_EQ(key("Password"), QString());
}

// A password in clear text is accepted once, shown, and replaced by its protected form during
// start. The checks on the start and end of the file show that the lines around it keep their
// order and bytes.
TEST_F(AppFormSettingsTest, APlainStoredPasswordIsRewrittenProtected) {
    writeIni("[Settings]\r\nEmail=ann@example.org\r\nPassword=hunter2\r\nDirectory=/srv/mail\r\n");
    const auto form = start();
    EXPECT_EQ(form->Edit3->text(), QStringLiteral("hunter2"));
    EXPECT_TRUE(form->CheckBox1->isChecked());
    const QByteArray bytes = iniBytes();
    EXPECT_FALSE(bytes.contains("hunter2"));
    EXPECT_TRUE(bytes.startsWith("[Settings]\r\nEmail=ann@example.org\r\nPassword={"));
    EXPECT_TRUE(bytes.endsWith("\r\nDirectory=/srv/mail\r\n"));
    EXPECT_EQ(platform::PasswordProtector::forCurrentUser().unprotect(key("Password")), QStringLiteral("hunter2"));
}

// The discarded protect() call makes sure the user's own key exists, so the value fails because it
// belongs to a different key and not because there is none. The unreadable value stays in the file
// untouched.
TEST_F(AppFormSettingsTest, AnotherKeysPasswordCountsAsNone) {
    QTemporaryDir elsewhere;
    const platform::PasswordProtector foreign(elsewhere.filePath(QStringLiteral("password.key")));
    (void)platform::PasswordProtector::forCurrentUser().protect(QStringLiteral("own key exists"));
    const QByteArray text = "[Settings]\r\nPassword=" + foreign.protect(QStringLiteral("theirs")).toUtf8() + "\r\n";
    writeIni(text);
    const auto form = start();
    EXPECT_EQ(form->Edit3->text(), QString());
    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_EQ(iniBytes(), text);
}

TEST_F(AppFormSettingsTest, EveryEntrySurvivesARestart) {
    auto form = start();
    form->EditEmail->setText(QStringLiteral("ann@example.org"));
    // Ticked after the address is set and before the server fields: a later change of address
    // would replace them with guesses.
    form->CheckBox2->click();
    form->Edit1->setText(QStringLiteral("mail.example.org"));
    typeInto(form->SpinEdit1, QStringLiteral("1143"));
    QTest::keyClick(form->ComboBox1, Qt::Key_Down);
    QTest::keyClick(form->ComboBox2, Qt::Key_Down);
    form->Edit2->setText(QStringLiteral("ann.lee"));
    // Ticked before the password is entered, so that setting Edit3 below stores the protected text
    // instead of an empty value.
    form->CheckBox1->click();
    form->Edit3->setText(QStringLiteral("pässwörd 🔑"));
    form->Edit4->setText(QStringLiteral("/srv/mail/Jörg"));
    form->SpinEditStart->setValue(10);
    // The stop lies below the start on purpose: the pair 10 and 5 must come back as entered,
    // neither swapped nor corrected.
    form->SpinEditStop->setValue(5);
    form->RadioButton4->click();
    const app::StoredAccount before = shown(*form);
    EXPECT_TRUE(reports.isEmpty());

    form = start();
    const app::StoredAccount after = shown(*form);
    expectSame(after, before);
    EXPECT_EQ(after.Server, QStringLiteral("mail.example.org"));
    EXPECT_EQ(after.Port, 1143);
    EXPECT_EQ(after.Tls, QStringLiteral("Explicit TLS"));
    EXPECT_EQ(after.Ssl, QStringLiteral("SSLv3"));
    EXPECT_EQ(after.FilenameStyle, QStringLiteral("ID Datetime Subject.eml"));
    expectSame(app::loadStoredAccount(app::TSettingsIni(iniPath())), after);
}

TEST_F(AppFormSettingsTest, AWriteFailureReachesTheReportAndTheFieldKeepsItsValue) {
    const auto form = start();
    form->EditEmail->clear();
    // Both the clearing and this reading come before the folder is removed, so the only reports
    // are those of the two keys typed below.
    const QString server = form->Edit1->text();
    ASSERT_TRUE(program.remove());   // the folder is gone: no file can be made there
    QTest::keyClick(form->EditEmail, 'a');
    QTest::keyClick(form->EditEmail, 'b');
    // One report for each key, although a key normally stores both Email and Username, so a failed
    // write must not produce a second message for the same edit.
    EXPECT_EQ(reports, (QStringList{QStringLiteral("Unable to write to ") + iniPath(),
                                    QStringLiteral("Unable to write to ") + iniPath()}));
    EXPECT_EQ(form->EditEmail->text(), QStringLiteral("ab"));
    EXPECT_EQ(form->Edit1->text(), server);
}

TEST_F(AppFormSettingsTest, ResetAnsweredNoChangesNothing) {
    writeIni("[Settings]\r\nEmail=ann@example.org\r\n");
    const auto form = start();
    answerYes = false;
    form->ResettoDefaults1->trigger();
    // The recorded form is the caption, a bar and the text, as joined by the handler in start().
    EXPECT_EQ(questions, QStringList{QStringLiteral("Confirmation|Restart Application?")});
    EXPECT_EQ(iniBytes(), QByteArray("[Settings]\r\nEmail=ann@example.org\r\n"));
    EXPECT_EQ(restarts, 0);
}

TEST_F(AppFormSettingsTest, ResetAnsweredYesDeletesRestartsAndEnds) {
    writeIni("[Settings]\r\nEmail=ann@example.org\r\nRangeStart=5\r\n");
    auto form = start();
    answerYes = true;
    // The application's loop must end; the guard only keeps a broken reset from hanging the test.
    QTimer guard;
    guard.setSingleShot(true);
    // Any exit code other than 0 would do: exec() returns it, and the check for 0 then fails
    // instead of the test waiting forever.
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(30000);
    // The reset ends the application's event loop, and a request to exit has no effect before
    // exec() is running, so the trigger is queued to run from inside the loop.
    QTimer::singleShot(0, form.get(), [&] { form->ResettoDefaults1->trigger(); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(QFileInfo::exists(iniPath()));
    EXPECT_EQ(restarts, 1);

    form = start();   // the new instance starts with every default
    expectSame(shown(*form), app::initialAccount());
}

TEST_F(AppFormSettingsTest, RestartQuestionIsYesThenNo) {
    const auto form = start(/*realQuestion=*/true);
    QString caption, text;
    QStringList buttons;
    bool questionIcon = false;
    // The trigger below does not return until the box is answered, so this is queued first and
    // runs inside the box's own loop. It copies out what it sees, and the expectations follow once
    // the box is closed.
    QTimer::singleShot(0, form.get(), [&] {
        auto* box = form->findChild<QMessageBox*>(QStringLiteral("QuestionBox"));
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        text = box->text();
        questionIcon = box->icon() == QMessageBox::Question;
        QList<QAbstractButton*> shownButtons = box->buttons();
        // Sorts by position on screen, because the order of buttons() need not be the order in the
        // layout. The test is about Yes standing to the left of No.
        std::sort(shownButtons.begin(), shownButtons.end(), [](QAbstractButton* a, QAbstractButton* b) {
            return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
        });
        QAbstractButton* no = nullptr;
        for (QAbstractButton* b : shownButtons) {
            buttons << b->text();
            if (b->text() == QLatin1String("No"))
                no = b;
        }
        // Without a button labelled No the box is still closed by reject(), so the trigger returns
        // and the check of the button list can report the difference.
        if (no)
            no->click();
        else
            box->reject();
    });
    form->ResettoDefaults1->trigger();
    EXPECT_EQ(caption, QStringLiteral("Confirmation"));
    EXPECT_EQ(text, QStringLiteral("Restart Application?"));
    EXPECT_TRUE(questionIcon);
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Yes"), QStringLiteral("No")}));
    EXPECT_EQ(restarts, 0);
}

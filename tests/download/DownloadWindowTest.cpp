// The window side of the download: Button2 runs the download through the window's own
// status bar, message boxes, pump and busy state; Button3 picks the destination folder.
#include "app/ui/AppForm.h"

#include "download/ui/DownloadDialogs.h"

#include "DialogCloser.h"
#include "FakeDesktop.h"
#include "WindowTestSetup.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

// Claims three messages for whatever mailbox is selected and fails number 2, so one run covers
// both outcomes: two files written and one message reported as not downloaded.
class ScriptedSource : public download::MessageSource {
public:
    bool connected() const override { return true; }
    std::optional<int> select(const QString&) override { return 3; }
    int messageCount() const override { return 3; }
    // An empty optional stands for a message that could not be had; it carries no text, so the
    // report falls back to "refused by the server". The subject holds the number, which is how
    // message 3 ends up as "3 number 3.eml" under the "ID Subject.eml" naming.
    std::optional<QByteArray> fetchMessage(int number) override {
        if (number == 2)
            return std::nullopt;
        return "Subject: number " + QByteArray::number(number) + "\r\n\r\nbody\r\n";
    }
};

// One message box as the user would have seen it, copied out while it was still open, because the
// box itself may be gone by the time the test checks it.
struct ShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool button2EnabledMeanwhile = true;
    QString details;   // behind "Show Details..."
};

// Closes each modal message box as it appears and keeps what it showed.
class BoxCloser {
public:
    // The handler captures this object and the form by reference, so both must stay in place for
    // as long as the closer lives. Dialogs that are not message boxes leave no entry in shown.
    // Button2 is sampled while the box is up, which tells whether the window was still busy at
    // that moment.
    explicit BoxCloser(TAppForm& form)
        : m_closer([this, &form](QDialog& dialog) {
              if (auto* box = qobject_cast<QMessageBox*>(&dialog))
                  shown.push_back(
                      {box->windowTitle(), box->text(), box->icon(), form.Button2->isEnabled(), box->detailedText()});
          }) {}
    // Declared before m_closer, so it exists before the handler can run and is destroyed after the
    // closer.
    std::vector<ShownBox> shown;

private:
    testsupport::DialogCloser m_closer;
};

// Gives each test its own window, a fake desktop, an empty settings folder and an empty download
// folder.
class DownloadWindowTest : public ::testing::Test {
protected:
    // The environment variable has to be set before the window is built, since the window takes
    // Edit4's start value from its settings. A failed ASSERT here keeps the test body from running
    // with a null form.
    void SetUp() override {
        ASSERT_TRUE(m_config.isValid());
        ASSERT_TRUE(m_out.isValid());
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        form = std::make_unique<TAppForm>(desktop, testsupport::windowSetup());
    }

    // The tree widget given as parent owns the new item. The count goes in as text in the second
    // column, and the tick on the first column marks the mailbox for the run.
    void addRow(const QString& name, int count, bool ticked) {
        auto* item = new QTreeWidgetItem(form->ListView1, QStringList{name, QString::number(count)});
        item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
    }

    QTemporaryDir m_config;
    QTemporaryDir m_out;
    testsupport::FakeDesktop desktop;
    // Declared last, so the window is destroyed before the desktop it was given and before the
    // temporary folders disappear.
    std::unique_ptr<TAppForm> form;
};

}   // namespace

TEST_F(DownloadWindowTest, StartDownloadRunsTheTickedMailboxes) {
    form->messageSource = std::make_unique<ScriptedSource>();
    form->Edit4->setText(m_out.path());
    form->RadioButton5->setChecked(true);   // "ID Subject.eml"
    addRow(QStringLiteral("INBOX"), 3, true);
    addRow(QStringLiteral("Trash"), 3, false);
    form->Button1->setText(QStringLiteral("Disconnect"));   // the window shows a connection
    form->Button2->setEnabled(true);

    // Must exist before the click: the closing box is modal, so without a closer Button2Click
    // would not return.
    BoxCloser boxes(*form);
    form->Button2Click();

    // Hidden files are listed too, so a leftover temporary file with a leading dot would break the
    // comparison as well as a file for message 2.
    EXPECT_EQ(QDir(m_out.filePath(QStringLiteral("INBOX"))).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("1 number 1.eml"), QStringLiteral("3 number 3.eml")}));
    EXPECT_FALSE(QDir(m_out.filePath(QStringLiteral("Trash"))).exists());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("Finished"));
    // The run itself separates these lines with \r, as the wire tests expect; by the time the
    // window shows them they are split by \n.
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("Total Downloaded EML Files: 2\nNot downloaded: 1"));
    EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes.shown[0].button2EnabledMeanwhile);   // busy off comes before the box
    // The mailbox's row, then one row per message left behind and why.
    EXPECT_EQ(boxes.shown[0].details,
              QStringLiteral("INBOX: 3 on the server, 2 written, 0 already there, 1 not downloaded\n"
                             "Message 2 in INBOX not downloaded: refused by the server"));
    EXPECT_EQ(form->statusText(), QStringLiteral("Download finished"));
    EXPECT_TRUE(form->Button2->isEnabled());
    // A null cursor means each override cursor set during the run was taken back.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(DownloadWindowTest, NothingTicked) {
    form->messageSource = std::make_unique<ScriptedSource>();
    form->Edit4->setText(m_out.path());
    addRow(QStringLiteral("INBOX"), 3, false);
    // Enabled by hand, so the warning comes from the click's own check of the ticks and not from a
    // disabled button.
    form->Button2->setEnabled(true);

    BoxCloser boxes(*form);
    form->Button2Click();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("Warning"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("No mailbox selected!"));
    EXPECT_EQ(boxes.shown[0].icon, QMessageBox::Warning);
}

TEST_F(DownloadWindowTest, FolderButtonOpensAtTheRememberedFolder) {
    const QString atStart = form->Edit4->text();   // what the settings left in Edit4
    std::vector<QString> openedAt;
    QString answer;
    // answer is captured by reference, so changing it between clicks scripts the next choice;
    // openedAt collects the folder the window proposed each time.
    desktop.onChooseFolder = [&](const QString& start) {
        openedAt.push_back(start);
        return answer;
    };

    form->Edit4->setText(QStringLiteral("/typed/by/hand"));   // changes the next run, not the dialog
    answer = m_out.path();
    form->Button3Click();
    EXPECT_EQ(form->Edit4->text(), m_out.path());

    // An empty string is how the desktop reports Cancel, and Edit4 must keep the folder chosen
    // before.
    answer.clear();   // Cancel
    form->Button3Click();
    EXPECT_EQ(form->Edit4->text(), m_out.path());

    // The first click opens at the start value although Edit4 held "/typed/by/hand"; the second
    // opens at m_out because the first choice was remembered.
    EXPECT_EQ(openedAt, (std::vector<QString>{atStart, m_out.path()}));
}

TEST_F(DownloadWindowTest, FolderDialogIsTitledAndStartsAtTheFolder) {
    // The dialog has the window as parent and is also held by a unique_ptr. That works because the
    // local pointer goes first, and a deleted QObject takes itself off its parent's child list.
    const std::unique_ptr<QFileDialog> dialog = download::ui::makeDestinationFolderDialog(form.get(), m_out.path());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select folder:"));
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(m_out.path()).absolutePath());
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Select"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog->parentWidget(), form.get());
}

TEST_F(DownloadWindowTest, FolderDialogGivesTheChosenFolderOrNothingOnCancel) {
    ASSERT_TRUE(QDir(m_out.path()).mkdir(QStringLiteral("pick")));
    const std::unique_ptr<QFileDialog> dialog = download::ui::makeDestinationFolderDialog(form.get(), m_out.path());
    // Chosen before the dialog shows: once shown, a focused name field ignores selectFile.
    dialog->selectFile(m_out.filePath(QStringLiteral("pick")));
    {
        // Accepts the dialog. The inner scope ends this closer before the rejecting one is made,
        // so that two closers don't compete for the second showing.
        testsupport::DialogCloser ok;
        EXPECT_EQ(download::ui::runFolderDialog(*dialog), m_out.filePath(QStringLiteral("pick")));
    }
    testsupport::DialogCloser cancel({}, testsupport::DialogCloser::Answer::Reject);
    // The same dialog still has "pick" selected from its first showing, so an empty result proves
    // that Cancel overrides the selection.
    EXPECT_EQ(download::ui::runFolderDialog(*dialog), QString());
}

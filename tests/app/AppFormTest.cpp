/*
 * Checks how the main window starts and how it behaves without any mail server: its controls and
 * menus, the advanced panel, the status line, error reports, help and the ticking of rows. The
 * fixture builds one TAppForm for each test over a fake desktop, and the tests trigger its actions
 * and read its widgets directly. Tests that measure sizes call show() and processEvents() first,
 * because the layout settles only when the pending events have been handled.
 */
#include "app/ui/AppForm.h"
#include "app/ui/Application.h"
#include "app/ui/StatusLabel.h"

#include <QAction>
#include <QApplication>
#include <QTextDocument>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "FakeDesktop.h"
#include "QtPrinters.h"
#include "WindowTestSetup.h"
#include <gtest/gtest.h>

namespace {

// A fresh window with its own config and program folders, so no settings leak between tests.
class AppFormTest : public ::testing::Test {
protected:
    // Both folders must be in place before the form is constructed, since the constructor already
    // loads the settings.
    void SetUp() override {
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        AppFormSetup setup = testsupport::windowSetup();
        setup.settingsProgramFolder = m_program.path();
        form = std::make_unique<TAppForm>(desktop, setup);
    }
    QTemporaryDir m_config;
    QTemporaryDir m_program;
    testsupport::FakeDesktop desktop;
    // Declared last and so destroyed first, while the desktop and the folders it refers to still
    // exist.
    std::unique_ptr<TAppForm> form;
};

// Turns a control into one comparable string that includes its state, such as "Save Password [x]"
// or "ID.eml (o)". None of these classes derives from another, so the order of the casts does not
// matter. A null pointer or any other widget type gives an empty string.
QString textOf(QWidget* w) {
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* c = qobject_cast<QCheckBox*>(w))
        return c->text() + (c->isChecked() ? QStringLiteral(" [x]") : QStringLiteral(" [ ]"));
    if (auto* s = qobject_cast<QSpinBox*>(w))
        return QString::number(s->value());
    if (auto* b = qobject_cast<QComboBox*>(w))
        return b->currentText();
    if (auto* r = qobject_cast<QRadioButton*>(w))
        return r->text() + (r->isChecked() ? QStringLiteral(" (o)") : QStringLiteral(" ( )"));
    if (auto* p = qobject_cast<QPushButton*>(w))
        return p->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    return {};
}

}   // namespace

TEST_F(AppFormTest, ControlsStartAsTheWindowContractSays) {
    // A null text means that the content is not compared in the loop, while an empty string
    // requires the field to be empty. The range fields and style buttons are enabled yet not
    // visible, because their panel starts hidden.
    const struct {
        const char* name;
        const char* text;
        bool enabled;
        bool visible;
    } kControls[] = {
        {"EditEmail", nullptr, true, true},
        {"Edit3", "", true, true},
        {"CheckBox1", "Save Password [ ]", true, true},
        {"CheckBox2", "Manual Setup [ ]", true, true},
        {"Edit1", nullptr, false, true},
        {"SpinEdit1", "993", false, true},
        {"ComboBox1", "Implicit TLS", false, true},
        {"ComboBox2", "SSLv23", false, true},
        {"Edit2", nullptr, false, true},
        {"Label8", "Not connected", false, true},
        {"SpinEditStart", "1", true, false},
        {"SpinEditStop", "999999999", true, false},
        {"RadioButton1", "ID.eml (o)", true, false},
        {"RadioButton2", "Subject.eml ( )", true, false},
        {"RadioButton3", "Datetime.eml ( )", true, false},
        {"RadioButton4", "ID Datetime Subject.eml ( )", true, false},
        {"RadioButton5", "ID Subject.eml ( )", true, false},
        {"RadioButton6", "ID Datetime.eml ( )", true, false},
        {"Button1", "Connect", true, true},
        {"Button2", "Start Download", false, true},
    };
    // A child widget reports itself as not visible until its window is shown, so the visible
    // column would mean nothing before this.
    form->show();
    for (const auto& c : kControls) {
        SCOPED_TRACE(c.name);
        // Finds each control by its object name, so renaming one in the form fails here. The
        // ASSERT stops the test before the null pointer is used.
        auto* w = form->findChild<QWidget*>(QLatin1String(c.name));
        ASSERT_NE(w, nullptr);
        if (c.text) {
            EXPECT_EQ(textOf(w), QString::fromUtf8(c.text));
        }
        EXPECT_EQ(w->isEnabled(), c.enabled);
        EXPECT_EQ(w->isVisible(), c.visible);
    }
    EXPECT_EQ(static_cast<QWidget*>(form->Edit3)->property("echoMode").toInt(), int(QLineEdit::Password));
    EXPECT_FALSE(form->ListView1->isVisible());
    EXPECT_EQ(form->ListView1->topLevelItemCount(), 0);
    EXPECT_EQ(form->ListView1->headerItem()->text(0), QStringLiteral("Name"));
    EXPECT_EQ(form->ListView1->headerItem()->text(1), QStringLiteral("Emails"));
    EXPECT_EQ(form->PageControl1->tabText(0), QStringLiteral("Mailboxes"));
    EXPECT_EQ(form->Button3->toolTip(), QStringLiteral("Change Destination Folder"));
    EXPECT_EQ(form->GroupBox1->title(), QStringLiteral("Advanced Options"));
    EXPECT_EQ(form->ComboBox1->count(), 4);
    EXPECT_EQ(form->ComboBox2->count(), 6);
    EXPECT_EQ(form->Edit4->text(), QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    EXPECT_EQ(form->windowTitle(), QStringLiteral("ZELMARK - Quarvel"));   // no version
    EXPECT_TRUE(form->TimerChecker->isActive());
    // In milliseconds, so the timer fires once a second.
    EXPECT_EQ(form->TimerChecker->interval(), 1000);
}

// The update item is hidden and disabled but still checked, so its state has to be tested apart
// from its visibility.
TEST_F(AppFormTest, MenuItemsAndShortcuts) {
    const struct {
        QAction* action;
        const char* text;
        bool visible;
        bool enabled;
        bool checked;
    } kItems[] = {
        {form->Exit1, "Exit", true, true, false},
        {form->AdvancedOptions1, "Advanced Options", true, true, false},
        {form->ResettoDefaults1, "Reset to Defaults", true, true, false},
        {form->Help2, "Online Help", true, true, false},
        {form->UpdateNotifications1, "Update Notifications", false, false, true},
        {form->SendFeedback1, "Send Feedback...", true, true, false},
        {form->About1, "About...", true, true, false},
    };
    for (const auto& c : kItems) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.action->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(c.action->isVisible(), c.visible);
        EXPECT_EQ(c.action->isEnabled(), c.enabled);
        EXPECT_EQ(c.action->isChecked(), c.checked);
    }
    EXPECT_FALSE(form->UpdateNotificationsBar->isVisible());
    EXPECT_EQ(form->Help2->shortcut(), QKeySequence(Qt::Key_F1));
    QStringList menus;
    for (QAction* a : form->menuBar()->actions())
        menus << a->text().remove(QLatin1Char('&'));   // the mnemonic's mark is not shown
    EXPECT_EQ(menus, (QStringList{QStringLiteral("File"), QStringLiteral("View"), QStringLiteral("Settings"),
                                  QStringLiteral("Help")}));
}

TEST_F(AppFormTest, AdvancedPanelTogglesWithoutResizingTheWindow) {
    form->show();
    QApplication::processEvents();
    // Taken after the layout has settled; both the kept size and the size given back on hiding are
    // measured against it.
    const QSize before = form->size();
    form->SpinEditStart->setValue(5);
    form->SpinEditStop->setValue(7);
    // Each pass triggers the action once, so the listed value is the state expected after that
    // trigger. Showing the panel a second time proves that hiding it left nothing behind that
    // changes the result.
    for (bool shown : {true, false, true}) {
        SCOPED_TRACE(shown);
        form->AdvancedOptions1->trigger();
        QApplication::processEvents();
        EXPECT_EQ(form->AdvancedOptions1->isChecked(), shown);
        EXPECT_EQ(form->Panel3->isVisible(), shown);
        // Kept, unless the fields need more at this font; given back on hiding.
        EXPECT_EQ(form->size(), shown ? before.expandedTo(form->minimumSizeHint()) : before);
        // The status bar stays lowest, below the button panel.
        const QPoint buttonsBottom = form->Panel2->mapTo(form.get(), QPoint(0, form->Panel2->height()));
        EXPECT_LE(buttonsBottom.y(), form->StatusBar1->geometry().top());
        EXPECT_EQ(form->StatusBar1->geometry().bottom(), form->rect().bottom());
    }
    // Hiding the panel must not reset its fields: the values set before the first toggle are still
    // there after three.
    EXPECT_EQ(form->SpinEditStart->value(), 5);
    EXPECT_EQ(form->SpinEditStop->value(), 7);
}

TEST_F(AppFormTest, StatusTextIsPlainAndALongHintIsElidedWithoutWideningTheWindow) {
    form->show();
    QApplication::processEvents();
    // An ASSERT, because the later width checks compare with 550 and say nothing if the window did
    // not start at that width.
    ASSERT_EQ(form->width(), 550);
    // The tags show whether the text is treated as plain, and the 200 letters make the address too
    // long for a window 550 wide, so some of it has to be cut.
    const QString hint = QStringLiteral("Create <b>\"Archive\"</b>. More Info: https://www.example.org/") +
                         QString(200, QLatin1Char('x')) + QStringLiteral("/");
    form->setStatusText(hint);
    QApplication::processEvents();

    EXPECT_EQ(form->width(), 550);
    EXPECT_LE(form->minimumSizeHint().width(), 550);   // what a window manager would widen it to
    // text() holds the markup given to the label, where typed tags must appear escaped, while
    // shownText() gives what the user reads.
    EXPECT_TRUE(form->StatusPanel->text().contains(QLatin1String("&lt;b&gt;")));   // the tags show as typed
    EXPECT_FALSE(form->StatusPanel->text().contains(QLatin1String("href")));       // the address was cut
    const QString shown = form->StatusPanel->shownText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Create <b>\"Archive\"</b>. More Info:"))) << shown.toStdString();
    EXPECT_LT(shown.size(), hint.size());
    EXPECT_LE(form->StatusPanel->fontMetrics().horizontalAdvance(shown), form->StatusPanel->contentsRect().width());
    // The tooltip reads exactly the hint, tags and all, the way the tooltip decides to show it.
    const QString tip = form->StatusPanel->toolTip();
    // Qt decides by mightBeRichText whether a tooltip is markup. Repeating that choice here
    // compares what is displayed, so an escaped tooltip must decode to the hint and a plain one
    // must equal it as it stands.
    QTextDocument rendered;
    if (Qt::mightBeRichText(tip))
        rendered.setHtml(tip);
    else
        rendered.setPlainText(tip);
    EXPECT_EQ(rendered.toPlainText(), hint) << tip.toStdString();
    EXPECT_EQ(form->statusText(), hint);

    form->setStatusText(QStringLiteral("Connected"));
    QApplication::processEvents();
    EXPECT_EQ(form->StatusPanel->shownText(), QStringLiteral("Connected"));
    // A text that fits needs no tooltip, and the one left by the long hint must be gone.
    EXPECT_TRUE(form->StatusPanel->toolTip().isEmpty());
}

TEST_F(AppFormTest, GeneralErrorReportIsOwnedByTheMainWindow) {
    form->show();
    QuarvelApplication::setReportOwner(form.get());
    QWidget* owner = nullptr;
    QString text;
    // Runs inside the report's own loop, once it is up.
    QTimer::singleShot(0, [&] {
        // The report has a parent but is still a window of its own, so it is listed among the
        // top-level widgets. Accepting it ends its loop and lets showGeneralError return.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->objectName() == QLatin1String("GeneralErrorReport")) {
                owner = box->parentWidget();
                text = box->text();
                box->accept();
            }
        }
    });
    QuarvelApplication::showGeneralError(QStringLiteral("Unable to write to /nowhere/settings.ini"));
    // The owner is held outside the fixture, so it is cleared before the form is destroyed and
    // cannot outlive it as a dangling pointer.
    QuarvelApplication::setReportOwner(nullptr);
    EXPECT_EQ(owner, form.get());
    // The report adds the final full stop itself, so callers pass the message without one.
    EXPECT_EQ(text, QStringLiteral("Unable to write to /nowhere/settings.ini."));
}

TEST_F(AppFormTest, OnlineHelpOpensTheProductsHelpPageFromAnyControl) {
    QStringList opened;
    desktop.onOpenAddress = [&](const QString& address) {
        opened << address;
        return false;   // a failure is ignored
    };
    form->show();
    form->activateWindow();
    // Puts the focus in a text field first, so that help is asked for while another control is in
    // use.
    form->Edit4->setFocus();
    form->Help2->trigger();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].startsWith(QStringLiteral("https://")));
    // Only the scheme and the end of the path are compared, so the test does not depend on which
    // host the address names.
    EXPECT_TRUE(opened[0].endsWith(QStringLiteral("/help/quarvel/")));
}

// Starts with an empty list, where the action must simply do nothing, and then checks that both
// actions reach each row, whatever its state was before.
TEST_F(AppFormTest, CheckAllAndUncheckAllTickEveryRow) {
    form->CheckAll1->trigger();   // empty list: nothing happens
    for (const char* name : {"INBOX", "Sent"}) {
        // Passing the tree as parent appends the row and hands its ownership to the tree, so the
        // test does not delete it.
        auto* item = new QTreeWidgetItem(form->ListView1, {QString::fromUtf8(name), QStringLiteral("3")});
        // A tree item has no check box until a state is set, so this gives the row one, starting
        // unticked.
        item->setCheckState(0, Qt::Unchecked);
    }
    form->CheckAll1->trigger();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(form->ListView1->topLevelItem(i)->checkState(0), Qt::Checked);
    form->UncheckAll1->trigger();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(form->ListView1->topLevelItem(i)->checkState(0), Qt::Unchecked);
}

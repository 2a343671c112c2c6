// The main window for keyboard and screen-reader users, and its layout at larger fonts.
#include "app/ui/AppForm.h"
#include "app/ui/StatusLabel.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "FakeDesktop.h"
#include "QtPrinters.h"
#include "WindowTestSetup.h"
#include <gtest/gtest.h>

namespace {

// Gives each test a fresh main window on a fake desktop, with its settings folders in temporary
// directories that vanish with the fixture.
class AppFormKeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the window is built, because a path looked up during construction would
        // otherwise still come from the real environment.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        AppFormSetup setup = testsupport::windowSetup();
        setup.settingsProgramFolder = m_program.path();
        form = std::make_unique<TAppForm>(desktop, setup);
    }
    void TearDown() override {
        // An ASSERT that fails while a menu is open leaves the test at once. The popup would then
        // go on catching keys, so it is closed here, before the fixture's members are destroyed.
        if (QWidget* popup = QApplication::activePopupWidget())
            popup->close();
    }
    QTemporaryDir m_config;
    QTemporaryDir m_program;
    testsupport::FakeDesktop desktop;
    // Declared last and so destroyed first, while the desktop it was given by reference still
    // exists.
    std::unique_ptr<TAppForm> form;
};

// True for the roles a user operates. Panes, groups and plain text fall to the default: they may
// be nameless, but their children are still walked.
bool interactive(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::SpinBox:
        case QAccessible::EditableText:
        case QAccessible::ButtonMenu:
        case QAccessible::PageTab:
        case QAccessible::MenuItem:
        case QAccessible::Tree:
        case QAccessible::List:
        case QAccessible::Table:
            return true;
        default:
            return false;
    }
}

// Every interactive control under `node` that a screen reader would find without a name.
void collectNameless(QAccessibleInterface* node, QStringList& nameless, int depth = 0) {
    // The window itself is depth 0, so nodes down to depth 12 are examined. child() may return
    // null, which ends that branch here.
    if (!node || depth > 12)
        return;
    const QAccessible::State state = node->state();
    // Drops the whole subtree, so controls on a hidden panel or page go unchecked unless the
    // caller shows them first.
    if (state.invisible)
        return;
    // Trimming makes a name of blanks alone count as no name.
    if (interactive(node->role()) && node->text(QAccessible::Name).trimmed().isEmpty()) {
        // Some accessible nodes, such as the single tabs of a tab bar, have no QObject behind
        // them. A nameless tab is therefore listed as "? (role 37)".
        QObject* object = node->object();
        nameless << QStringLiteral("%1 (role %2)")
                        .arg(object ? object->objectName() + QLatin1Char(':') +
                                          QLatin1String(object->metaObject()->className())
                                    : QStringLiteral("?"))
                        .arg(int(node->role()));
    }
    // The parts inside a spin box or a list are the control's own, named through it.
    if (node->role() == QAccessible::SpinBox || node->role() == QAccessible::Tree ||
        node->role() == QAccessible::ComboBox)
        return;
    for (int i = 0; i < node->childCount(); ++i)
        collectNameless(node->child(i), nameless, depth + 1);
}

}   // namespace

TEST_F(AppFormKeyboardTest, EveryInteractiveControlHasAnAccessibleName) {
    form->AdvancedOptions1->trigger();   // the advanced panel's controls too
    form->show();
    // Lets the show and the layout take effect before the visibility states are read.
    QApplication::processEvents();
    QStringList nameless;
    collectNameless(QAccessible::queryAccessibleInterface(form.get()), nameless);
    EXPECT_TRUE(nameless.isEmpty()) << nameless.join(QStringLiteral(", ")).toStdString();
    // The account fields say what they are for, too.
    for (QWidget* w : {static_cast<QWidget*>(form->EditEmail), static_cast<QWidget*>(form->Edit3),
                       static_cast<QWidget*>(form->Button3), static_cast<QWidget*>(form->ListView1),
                       static_cast<QWidget*>(form->Button1), static_cast<QWidget*>(form->SpinEditStart)}) {
        SCOPED_TRACE(w->objectName().toStdString());
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(w);
        // Ends the test on null, since the next line dereferences the node.
        ASSERT_NE(node, nullptr);
        EXPECT_FALSE(node->text(QAccessible::Description).isEmpty());
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Button3)->text(QAccessible::Name),
              QStringLiteral("Change Destination Folder"));
}

TEST_F(AppFormKeyboardTest, MnemonicsAndF10OpenTheMenus) {
    form->show();
    form->activateWindow();
    // Shortcuts are matched against the active window and focusWidget() needs one, so activation
    // is set directly instead of waiting for the window system.
    QApplication::setActiveWindow(form.get());
    form->EditEmail->setFocus();
    const struct {
        const char* name;
        QKeySequence keys;
        const char* menu;
    } kCases[] = {
        {"Alt+F", QKeySequence(Qt::ALT | Qt::Key_F), "File"},
        {"Alt+V", QKeySequence(Qt::ALT | Qt::Key_V), "View"},
        {"Alt+S", QKeySequence(Qt::ALT | Qt::Key_S), "Settings"},
        {"Alt+H", QKeySequence(Qt::ALT | Qt::Key_H), "Help"},
        {"F10", QKeySequence(Qt::Key_F10), "File"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        QTest::keySequence(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), c.keys);
        // Gives null both when no popup opened and when the popup is not a menu, so the assertion
        // below covers both.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        // The title carries its mnemonic mark: "&File" is compared as "File".
        EXPECT_EQ(menu->title().remove(QLatin1Char('&')), QString::fromUtf8(c.menu));
        // An open menu would take the next case's keys. Closing it and refocusing the e-mail field
        // starts every case from the same state.
        menu->close();
        form->EditEmail->setFocus();
    }
}

TEST_F(AppFormKeyboardTest, EnterPressesConnectWhileNotConnected) {
    form->show();
    QApplication::setActiveWindow(form.get());
    form->Edit3->clear();
    form->Edit3->setFocus();
    QTest::keyClick(form->Edit3, Qt::Key_Return);
    // Connect ran: it caught the empty password before any connection.
    EXPECT_EQ(form->statusText(), QStringLiteral("Type the password."));
    form->EditEmail->setFocus();
    // Key_Return above is the main key and Key_Enter the keypad's; Qt reports them as different
    // keys.
    QTest::keyClick(form->EditEmail, Qt::Key_Enter);
    EXPECT_EQ(form->statusText(), QStringLiteral("Type the password."));
    // The status text is the same after both presses. The focus was just put in EditEmail, so
    // finding it in Edit3 shows that the second press ran Connect too.
    EXPECT_TRUE(form->Edit3->hasFocus());
}

TEST_F(AppFormKeyboardTest, EmailStartsEmptyWithAnExampleAndBrowserSignInTakesNoPassword) {
    EXPECT_TRUE(form->EditEmail->text().isEmpty());
    EXPECT_EQ(form->EditEmail->placeholderText(), QStringLiteral("yourname@example.com"));
    form->EditEmail->setText(QStringLiteral("ann@outlook.com"));   // starts on "Browser"
    EXPECT_FALSE(form->Edit3->isEnabled());
    form->ComboBoxSignIn->setCurrentText(QStringLiteral("Password"));
    EXPECT_TRUE(form->Edit3->isEnabled());
    // Going back to "Browser" checks that the field follows the choice in both directions.
    form->ComboBoxSignIn->setCurrentText(QStringLiteral("Browser"));
    EXPECT_FALSE(form->Edit3->isEnabled());
}

TEST_F(AppFormKeyboardTest, TheHintsAddressIsALinkThatOpensThroughTheDesktop) {
    form->show();
    form->EditEmail->setText(QStringLiteral("ann@gmail.com"));
    QApplication::processEvents();
    form->resize(1400, form->height());   // the whole hint fits
    QApplication::processEvents();
    const QString text = form->StatusPanel->text();
    const qsizetype href = text.indexOf(QLatin1String("href=\""));
    // With -1 the cut below would start at a meaningless place, so the test stops here.
    ASSERT_GE(href, 0) << text.toStdString();
    // Skips the six characters of href=" and takes everything up to the closing quote. In <a
    // href="x"> the match is at 3, the address starts at 9 and the quote is at 10, so the length
    // is 10 - 3 - 6 = 1.
    const QString address = text.mid(href + 6, text.indexOf(QLatin1Char('"'), href + 6) - href - 6);
    EXPECT_TRUE(address.endsWith(QLatin1String("/blog/how-to-download-emails-from-gmail/"))) << address.toStdString();
    EXPECT_TRUE(form->StatusPanel->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Emitting the signal tests the handler without having to find the link's pixels in the label.
    emit form->StatusPanel->linkActivated(address);
    // Comparing the whole list also proves that the address was opened exactly once.
    EXPECT_EQ(desktop.addresses, QStringList{address});
}

// At 1, 1.5 and 2 times the font, with the advanced panel shown and the window at its
// smallest: every control gets the height its contents need, captions are whole, and no
// two controls overlap.
TEST_F(AppFormKeyboardTest, EveryControlFitsAtLargerScales) {
    for (double scale : {1.0, 1.5, 2.0}) {
        SCOPED_TRACE(scale);
        // A new window per scale keeps the factors from compounding: scaling one window by 1.5 and
        // then by 2 would end at 3 times the font.
        form = std::make_unique<TAppForm>(desktop, testsupport::windowSetup());
        QFont font = form->font();
        font.setPointSizeF(font.pointSizeF() * scale);
        form->setFont(font);
        form->AdvancedOptions1->trigger();
        form->show();
        QApplication::processEvents();
        if (scale == 1.0) {
            EXPECT_EQ(form->centralWidget()->width(), 550);   // the starting size holds
        }
        // The layout's minimum size stops the shrinking, which leaves the tightest arrangement a
        // user can reach.
        form->resize(1, 1);   // as small as it goes
        QApplication::processEvents();
        const QList<QWidget*> all = form->findChildren<QWidget*>();
        for (QWidget* w : all) {
            // Menus and other popups are descendants by ownership but windows of their own, and
            // names starting with "qt_" belong to Qt's internal widgets.
            if (!w->isVisibleTo(form.get()) || w->isWindow() || w->objectName().startsWith(QLatin1String("qt_")))
                continue;
            // Never null for a descendant of the form. The grandparent is null for the form's
            // direct children, and qobject_cast turns that into a plain non-match.
            QWidget* parent = w->parentWidget();
            // The parts of a composite control are laid out by the control itself.
            if (qobject_cast<QAbstractSpinBox*>(parent) || qobject_cast<QComboBox*>(parent) ||
                qobject_cast<QAbstractScrollArea*>(parent) ||
                qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) || qobject_cast<QTabBar*>(parent) ||
                qobject_cast<QTabBar*>(w) || qobject_cast<QMenuBar*>(parent) || qobject_cast<QStatusBar*>(w) ||
                w == form->StatusPanel)
                continue;
            const std::string name =
                (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName())
                    .toStdString();
            // Tab widgets and group boxes count as containers even without a layout of their own.
            const bool leaf = w->layout() == nullptr && !qobject_cast<QTabWidget*>(w) && !qobject_cast<QGroupBox*>(w);
            if (leaf) {
                EXPECT_GE(w->height(), w->sizeHint().height()) << name;
                const bool caption = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w);
                // A label or button cut below its size hint loses text, while a field such as a
                // line edit may shrink to its minimum and scroll.
                EXPECT_GE(w->width(), caption ? w->sizeHint().width() : w->minimumSizeHint().width()) << name;
            } else {
                // Containers are held only to their minimum, as the window has just been squeezed
                // below its preferred size.
                EXPECT_GE(w->height(), w->minimumSizeHint().height()) << name;
                EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name;
            }
            EXPECT_TRUE(parent->rect().contains(w->geometry())) << name << " leaves its parent";
            // Only siblings are compared, because their geometries share the parent's coordinates.
            // Widgets exempted above as `w`, such as the status bar, still count here as something
            // to overlap.
            for (QWidget* other : all) {
                if (other == w || other->parentWidget() != parent || !other->isVisibleTo(form.get()) ||
                    other->isWindow() || other->objectName().startsWith(QLatin1String("qt_")))
                    continue;
                // Touching edges pass: a control covering x 0 to 9 does not intersect one that
                // starts at 10.
                EXPECT_FALSE(w->geometry().intersects(other->geometry()))
                    << name << " overlaps " << other->objectName().toStdString();
            }
        }
    }
}

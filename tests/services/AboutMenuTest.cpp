/*
 * Opens the About box through the main window's menu item, works it from a queued callback while
 * it is modal, and checks that it is freed afterwards.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "FakeDesktop.h"
#include "WindowTestSetup.h"
#include "app/ui/AppForm.h"
#include "services/ui/AboutBox.h"

TEST(AboutMenu, AboutOpensAModalBoxThatFreesItselfWhenClosed) {
    QTemporaryDir config;
    // Set before the form is built, so that a config folder looked up from here on is the
    // temporary one.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    testsupport::FakeDesktop desktop;
    TAppForm form(desktop, testsupport::windowSetup());
    std::vector<QString> opened;
    desktop.onOpenAddress = [&opened](const QString& a) {
        opened.push_back(a);
        return true;
    };
    QString caption;
    bool modal = false;
    QPointer<TAboutBox> seen;
    // Queued beforehand because trigger() below blocks in the modal box's own event loop. The
    // callback runs inside that loop, and its click on OK is what lets trigger() return.
    QTimer::singleShot(0, [&] {
        seen = qobject_cast<TAboutBox*>(QApplication::activeModalWidget());
        if (!seen)
            return;
        caption = seen->windowTitle();
        modal = seen->isModal();
        seen->Credits1->trigger();
        seen->BitBtn1->click();
    });
    form.About1->trigger();   // returns when the box closes
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(caption, QStringLiteral("About ") + form.identity().ProductName);
    EXPECT_TRUE(modal);
    EXPECT_TRUE(seen.isNull());     // freed
    EXPECT_EQ(opened.size(), 1u);   // the box opens pages through the main window's desktop
    EXPECT_TRUE(form.findChildren<TAboutBox*>().isEmpty());
}

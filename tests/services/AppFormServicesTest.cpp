// The main window's side of the maker services: the update timer, the hidden menu item
// and the feedback menu item.
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include "FakeDesktop.h"
#include "HttpTestServer.h"
#include "WindowTestSetup.h"
#include "app/ui/AppForm.h"
#include "services/UpdateCheck.h"
#include "services/ui/FeedbackForm.h"
#include "services/ui/NewVer.h"

using testsupport::HttpReply;
using testsupport::HttpTestServer;

namespace {

// MD5 of "ZELMARK - Quarvel", the title of this build's version block.
const char kStateFile[] = "/F8E1D91F2A3D34CB79400B63FE868C6E.ini";

// A hidden action always reports itself disabled; what the handler set shows once visible.
bool enabledOnceShown(QAction* action) {
    action->setVisible(true);
    const bool enabled = action->isEnabled();
    // Hidden again, because the real item stays hidden and a test checks that afterwards.
    action->setVisible(false);
    return enabled;
}

// Runs the real main window against a local TLS server standing in for the maker's host, so a
// check goes the whole way from timer tick through worker and request to popup. Settings live in a
// temporary folder, where tests read and write the state file directly.
class AppFormServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the form is built, so that the state file is looked for in the
        // temporary folder.
        qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
        AppFormSetup setup = testsupport::windowSetup();
        setup.makerHost = QString::fromStdString(server.host());
        // The test server's certificate comes from its own authority, which the form must be told
        // about for the handshake to succeed.
        setup.makerCaFile = QString::fromStdString(server.caFile());
        form = std::make_unique<TAppForm>(desktop, setup);
        form->TimerChecker->stop();   // ticks driven by the test
    }

    // Ticks until the worker is done, then the tick that sees it.
    void runCheck() {
        form->TimerCheckerTimer();   // first tick: starts the worker
        ASSERT_NE(form->updateCheck, nullptr);
        QElapsedTimer clock;
        clock.start();
        // Keeps handling window events while the worker runs, in passes of at most 20 ms, and
        // gives up after 30 seconds. The assertion after the loop tells a finished worker from a
        // timeout.
        while (!form->updateCheck->Finished.load(std::memory_order_acquire) && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(form->updateCheck->Finished.load(std::memory_order_acquire));
        form->TimerCheckerTimer();
    }

    QString statePath() const { return m_config.path() + QLatin1String(kStateFile); }
    // Cuts the value out of the raw file, so the result does not depend on the code under test. In
    // "[Settings]\nShowUpdate=0\n" the match starts at 10 and is 12 characters long, the value
    // starts at 22 and the next line end is at 23, so 23 - 10 - 12 = 1 character is taken. The
    // leading line feed in the search keeps longer key names from matching. A missing file or key
    // gives an empty string.
    QString storedShowUpdate() const {
        QFile file(statePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray text = file.readAll();
        const qsizetype at = text.indexOf("\nShowUpdate=");
        return at < 0 ? QString() : QString::fromUtf8(text.mid(at + 12, text.indexOf('\n', at + 1) - at - 12));
    }

    // Members are destroyed in reverse order, so the form goes first, while the desktop and server
    // it was given still exist.
    QTemporaryDir m_config;
    HttpTestServer server{HttpTestServer::Tls::On};
    testsupport::FakeDesktop desktop;
    std::unique_ptr<TAppForm> form;
};

}   // namespace

TEST_F(AppFormServicesTest, NewerVersionRaisesThePopupOnceAndEnablesTheItem) {
    const std::string download = "https://" + server.host() + "/q-2.2.exe";
    server.queue(HttpReply::text("<version>2.2</version>\r\n<url>" + download + "</url>"));
    // SetUp stopped the timer; it runs again here so that finding it inactive after the check
    // means something.
    form->TimerChecker->start();
    runCheck();

    EXPECT_FALSE(form->TimerChecker->isActive());
    EXPECT_TRUE(enabledOnceShown(form->UpdateNotifications1));
    EXPECT_TRUE(form->UpdateNotifications1->isChecked());
    EXPECT_FALSE(form->UpdateNotifications1->isVisible());
    ASSERT_NE(form->NewVer, nullptr);
    EXPECT_EQ(form->NewVer->Label2->text(), QStringLiteral("Click to download Quarvel 2.2"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(QFile::exists(statePath()));

    QStringList opened;
    desktop.onOpenAddress = [&](const QString& a) {
        opened << a;
        return true;
    };
    form->NewVer->Label2Click();
    EXPECT_EQ(opened, QStringList{QString::fromStdString(download)});

    // Kept to compare addresses: a stray tick must leave this very popup in place and not replace
    // it.
    TNewVer* const popup = form->NewVer;
    form->TimerCheckerTimer();   // a stray tick asks nothing and makes no second popup
    EXPECT_EQ(form->NewVer, popup);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AppFormServicesTest, NoPopupAndNothingShownWhenTheCheckFails) {
    // The server drops the connection instead of replying.
    HttpReply hangUp;
    hangUp.mode = HttpReply::Mode::HangUp;
    server.setDefaultReply(hangUp);
    runCheck();
    EXPECT_EQ(form->NewVer, nullptr);
    // A failed check still ends the worker, so the item becomes usable, and it is ticked because
    // no stored value has switched notifications off.
    EXPECT_TRUE(enabledOnceShown(form->UpdateNotifications1));
    EXPECT_TRUE(form->UpdateNotifications1->isChecked());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(AppFormServicesTest, NotificationsOffMeansNoRequestAndAnUncheckedItem) {
    QDir().mkpath(m_config.path());
    // The file is written after the form was built and before the first tick, so the switch must
    // be read when the check runs and not at construction.
    QFile file(statePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Settings]\nShowUpdate=0\n");
    file.close();
    EXPECT_FALSE(enabledOnceShown(form->UpdateNotifications1));   // disabled until the worker ends
    runCheck();
    EXPECT_TRUE(server.requests().empty());
    // Rules out a connection attempt that failed in the TLS handshake and so would not appear
    // among the requests.
    EXPECT_EQ(server.refusedHandshakes(), 0);
    EXPECT_TRUE(enabledOnceShown(form->UpdateNotifications1));
    EXPECT_FALSE(form->UpdateNotifications1->isChecked());
    EXPECT_EQ(form->NewVer, nullptr);
}

TEST_F(AppFormServicesTest, UpdateNotificationsItemFlipsTheStoredSwitch) {
    server.queue(HttpReply::text("<version>2.1</version>"));
    runCheck();
    // trigger() has already flipped the tick when the handler runs, while the direct call below
    // has not. Both must end with tick and stored value in agreement, first 0 and then 1, so the
    // handler can neither blindly flip the tick nor blindly store it as found.
    form->UpdateNotifications1->trigger();   // from the menu: Qt flips the tick first
    EXPECT_FALSE(form->UpdateNotifications1->isChecked());
    EXPECT_EQ(storedShowUpdate(), QStringLiteral("0"));
    form->UpdateNotifications1Click();   // called directly
    EXPECT_TRUE(form->UpdateNotifications1->isChecked());
    EXPECT_EQ(storedShowUpdate(), QStringLiteral("1"));
}

TEST_F(AppFormServicesTest, SendFeedbackOpensAModalFeedbackWindow) {
    QString caption;
    bool modal = false;
    // Queued before the call because SendFeedback1Click returns only when the modal window closes.
    // If no such window is active, the caption stays empty and the comparison below fails.
    QTimer::singleShot(0, [&] {
        auto* open = qobject_cast<TFeedbackForm*>(QApplication::activeModalWidget());
        if (!open)
            return;
        caption = open->windowTitle();
        modal = open->isModal();
        open->close();
    });
    form->SendFeedback1Click();
    EXPECT_EQ(caption, QStringLiteral("Quarvel feedback"));
    EXPECT_TRUE(modal);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(form->findChild<TFeedbackForm*>(), nullptr);   // freed when closed
}

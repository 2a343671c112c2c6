/*
 * Drives the About box without a user or a real desktop. The fixture swaps the clock, the error
 * box, the menu and the opening of pages and files for recorders, and the tests read back what the
 * box asked for. Timer handlers are called directly, and mouse and key events are sent by hand, so
 * nothing depends on real time. The box frees itself when closed, which is why a QPointer holds
 * it; the tests send the deferred-delete events themselves, as no event loop runs to do it.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "FakeDesktop.h"
#include "platform/MakerSite.h"
#include "services/ui/AboutBox.h"

namespace {

platform::TAppIdentity quarvelIdentity() {
    return {QStringLiteral("ZELMARK"), QStringLiteral("Quarvel"), QStringLiteral("ZELMARK - Quarvel"),
            QStringLiteral("2.1")};
}

// A box whose desktop actions are recorded instead of performed.
class AboutBoxTest : public ::testing::Test {
protected:
    // One test calls this again for a new box after the old one has freed itself; the handlers are
    // then simply set anew.
    void SetUp() override {
        desktop.onOpenAddress = [this](const QString& a) {
            opened.push_back(a);
            return true;
        };
        desktop.onOpenFile = [this](const QString& f) {
            openedFiles.push_back(f);
            return true;
        };
        box = makeBox(about::programFolder());
    }
    // Builds a box without a parent, so the fixture has to delete it. The handlers capture the
    // fixture, which must therefore outlive the box.
    TAboutBox* makeBox(const QString& programFolder) {
        AboutBoxSetup setup;
        setup.showErrorBox = [this](QWidget*, const QString& caption, const QString& text) {
            errorBoxes.push_back(caption + QStringLiteral(" / ") + text);
        };
        // Returns at once, whereas a real popup would block until the user closed it.
        setup.showMenu = [this](QMenu* menu, const QPoint& at) {
            menusShown.push_back(menu);
            menuPositions.push_back(at);
        };
        // nowMs is read at each call, so a test moves the box's clock by changing that field.
        setup.tickCount = [this] { return nowMs; };
        setup.programFolder = programFolder;
        return new TAboutBox(quarvelIdentity(), desktop, nullptr, setup);
    }
    // A box like the fixture's that looks for the license in `programFolder`.
    void replaceBox(const QString& programFolder) {
        // The old box goes first. A box that has already freed itself leaves a null pointer here,
        // which delete accepts.
        delete box.data();
        box = makeBox(programFolder);
    }
    void TearDown() override {
        delete box.data();
        // Carries out deletions still waiting from closed widgets, so that none of them runs into
        // the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Sends one mouse event with the button state Qt would report: a move names no button of its
    // own but lists the held one, and after a release nothing is held. The local position stays at
    // (2, 2) and only the global one changes, so a drag can be followed only by global
    // coordinates.
    void mouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, QPoint global) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, QPointF(2, 2), QPointF(global), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    void doubleClick(QWidget* target) { mouse(target, QEvent::MouseButtonDblClick, Qt::LeftButton, {5, 5}); }

    testsupport::FakeDesktop desktop;
    QPointer<TAboutBox> box;
    std::vector<QString> opened, openedFiles, errorBoxes;
    std::vector<QMenu*> menusShown;
    std::vector<QPoint> menuPositions;
    // Milliseconds given to the box as its tick count; time stands still unless a test adds to it.
    qint64 nowMs = 10000;
};

}   // namespace

TEST_F(AboutBoxTest, ShowsTheProductLineOverTheRain) {
    EXPECT_EQ(box->windowTitle(), QStringLiteral("About Quarvel"));
    EXPECT_EQ(box->size(), QSize(446, 374));
    EXPECT_TRUE(box->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(box->Label2->text(), QStringLiteral("Quarvel 2.1"));
    EXPECT_EQ(box->BitBtn1->text(), QStringLiteral("OK"));
    EXPECT_EQ(box->BitBtn2->text(), QStringLiteral("Info"));
    EXPECT_FALSE(box->BitBtn2->icon().isNull());
    const QList<QAction*> items = box->PopupMenu1->actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Acknowledgements..."));
    EXPECT_EQ(items[1]->text(), QStringLiteral("How to uninstall..."));
    EXPECT_EQ(items[2]->text(), QStringLiteral("License..."));
    EXPECT_EQ(box->Label5->toolTip(), QStringLiteral("https://") + platform::makerHost() + QStringLiteral("/"));
    // The label may show just the beginning of the host name, while the tool tip above carries the
    // full address.
    EXPECT_TRUE(platform::makerHost().startsWith(box->Label5->text()));
    EXPECT_EQ(box->Panel1->geometry(), QRect(48, 42, 350, 291));
    EXPECT_EQ(box->PanelEgg->geometry(), QRect(61, 77, 324, 220));
    EXPECT_TRUE(box->PanelEgg->isHidden());
    // Sizes are compared in device-independent units, so the result does not change with the
    // screen's scale factor.
    EXPECT_EQ(box->Image2->pixmap().deviceIndependentSize(), QSizeF(344, 105));
    EXPECT_EQ(box->ImageEgg->pixmap().deviceIndependentSize(), QSizeF(320, 214));
    EXPECT_FALSE(box->Image2->pixmap().toImage().allGray());   // drawn, not an empty picture
    EXPECT_FALSE(box->ImageEgg->pixmap().toImage().allGray());
    // Offscreen windows have no frame, so the outer size is the client size here.
    EXPECT_EQ(box->rain().matrixWidth(), 446 / 8);
    EXPECT_EQ(box->rain().matrixHeight(), 374 / 12);
    EXPECT_EQ(box->rain().drops().size(), 110u);
    EXPECT_TRUE(box->tmTimer->isActive());
    EXPECT_EQ(box->tmTimer->interval(), 50);
    EXPECT_FALSE(box->TimerEgg->isActive());
    EXPECT_EQ(box->TimerEgg->interval(), 5);
}

TEST_F(AboutBoxTest, RainShowsOnlyAroundThePanel) {
    // One drop left of the panel, one beneath it, both on row 20 (y 240), full brightness.
    box->rain().drops() = {{0, 20, 1, 99}, {10, 20, 1, 99}};
    box->tmTimerTimer();
    const QImage shown = box->grab().toImage();
    // Look for any green in the head cells (a letter on an opaque black cell).
    bool greenOutside = false, greenUnder = false, greenThroughPanel = false;
    // Row 20 covers y 240 to 251. The second drop's column 10 starts at x 80, well inside the
    // panel, which spans x 48 to 397 and y 42 to 332.
    for (int y = 240; y < 252; ++y)
        for (int x = 0; x < 8; ++x) {
            greenOutside = greenOutside || shown.pixelColor(x, y).green() > 100;
            greenUnder = greenUnder || box->outCanvas().pixelColor(80 + x, y).green() > 100;
            // The grab includes the child widgets, the canvas holds only the rain. The limit here
            // is 0 and not 100, so even a faint shimmer through the panel is caught.
            greenThroughPanel = greenThroughPanel || shown.pixelColor(80 + x, y).green() > 0;
        }
    EXPECT_TRUE(greenOutside);
    EXPECT_TRUE(greenUnder);           // painted on the surface...
    EXPECT_FALSE(greenThroughPanel);   // ...but the panel lies above it
}

TEST_F(AboutBoxTest, HiddenPictureSlidesInAndOut) {
    doubleClick(box->Image1);
    EXPECT_FALSE(box->PanelEgg->isHidden());
    ASSERT_TRUE(box->TimerEgg->isActive());
    // One tick moves the panel 5 pixels to the right, from 48 to 53.
    box->TimerEggTimer();
    EXPECT_EQ(box->Panel1->x(), 53);
    doubleClick(box->Image1);     // ignored while sliding
    doubleClick(box->ImageEgg);   // ignored while sliding
    EXPECT_EQ(box->Panel1->x(), 53);
    EXPECT_FALSE(box->PanelEgg->isHidden());
    // Counts the tick already made above. The limit of 1000 ends the loop should the timer never
    // be stopped.
    int ticks = 1;
    while (box->TimerEgg->isActive() && ticks < 1000) {
        box->TimerEggTimer();
        ++ticks;
    }
    EXPECT_EQ(ticks, 80);   // 48 + 80 x 5 = 448: the first left edge beyond the 446-pixel client
    EXPECT_EQ(box->Panel1->x(), 448);
    // The way back takes no ticks: one double click on the picture hides it and puts the panel at
    // its old place.
    doubleClick(box->ImageEgg);
    EXPECT_TRUE(box->PanelEgg->isHidden());
    EXPECT_EQ(box->Panel1->pos(), QPoint(48, 42));
    doubleClick(box->Image1);   // and again
    EXPECT_TRUE(box->TimerEgg->isActive());
}

TEST_F(AboutBoxTest, InfoClosingClickDoesNotReopenTheMenu) {
    // The clock starts at 10000 and the menu recorder returns at once, so the menu counts as
    // closed at the moment it opened. The clicks then fall at 10000, 10099, 10100 and 10200. The
    // second is 99 ms after closing and is swallowed; the third is exactly 100 ms after and opens.
    // A swallowed click must not restart the span, or the third, only 1 ms later, would be
    // swallowed too.
    const struct {
        const char* name;
        qint64 advanceMs;
        bool shown;
    } kClicks[] = {
        {"first click opens", 0, true},
        {"click that closed it, 99 ms later", 99, false},
        {"next click opens again", 1, true},
        {"a click 100 ms after closing opens", 100, true},
    };
    std::size_t expectedShown = 0;
    for (const auto& c : kClicks) {
        SCOPED_TRACE(c.name);
        nowMs += c.advanceMs;
        box->BitBtn2->click();
        expectedShown += c.shown ? 1 : 0;
        ASSERT_EQ(menusShown.size(), expectedShown);
    }
    EXPECT_EQ(menusShown.back(), box->PopupMenu1);
    // The menu hangs from the lower left corner of the button, in screen coordinates.
    EXPECT_EQ(menuPositions.back(), box->BitBtn2->mapToGlobal(QPoint(0, box->BitBtn2->height())));
}

TEST_F(AboutBoxTest, LinksOpenTheMakersPages) {
    const QString site = QStringLiteral("https://") + platform::makerHost();
    box->Credits1->trigger();
    box->Howtouninstall1->trigger();
    // Press and release together must open the page once, as the list below has a single entry for
    // the link.
    mouse(box->Label5, QEvent::MouseButtonPress, Qt::LeftButton, {3, 3});
    mouse(box->Label5, QEvent::MouseButtonRelease, Qt::LeftButton, {3, 3});
    EXPECT_EQ(opened, (std::vector<QString>{site + QStringLiteral("/blog/credits-and-acknowledgements/"),
                                            site + QStringLiteral("/blog/how-to-uninstall-zelmark-software/"),
                                            site + QStringLiteral("/")}));
    EXPECT_FALSE(box->dragging);   // the link is no handle for dragging
}

TEST_F(AboutBoxTest, LicenseOpensTheFileBesideTheProgramOrSaysItIsMissing) {
    QTemporaryDir folder;
    // The new temporary folder is empty, so no license file can be found from it.
    replaceBox(folder.path());
    box->LicensePrivacyPolicy1->trigger();
    EXPECT_EQ(errorBoxes, (std::vector<QString>{QStringLiteral("License / File not found!")}));
    EXPECT_TRUE(openedFiles.empty());
    EXPECT_TRUE(box->tmTimer->isActive());   // the box stays open

    QFile license(folder.filePath(QStringLiteral("license.txt")));
    ASSERT_TRUE(license.open(QIODevice::WriteOnly));
    license.close();
    box->LicensePrivacyPolicy1->trigger();
    EXPECT_EQ(openedFiles, (std::vector<QString>{folder.filePath(QStringLiteral("license.txt"))}));
    EXPECT_EQ(errorBoxes.size(), 1u);
}

TEST_F(AboutBoxTest, InstalledProgramShowsTheLicenseFromTheSharedDataFolder) {
    QTemporaryDir root;   // prefix/bin/quarvel and prefix/share/quarvel/license.txt, as installed
    const QDir prefix(root.path());
    ASSERT_TRUE(prefix.mkpath(QStringLiteral("bin")) && prefix.mkpath(QStringLiteral("share/quarvel")));
    // Creates an empty file and tells whether that worked; the lookup needs the file to exist, not
    // to have content.
    const auto touch = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly);
    };
    ASSERT_TRUE(touch(prefix.filePath(QStringLiteral("share/quarvel/license.txt"))));
    // From bin the box has to go up to the prefix and down again into share/quarvel.
    replaceBox(prefix.filePath(QStringLiteral("bin")));
    box->LicensePrivacyPolicy1->trigger();
    EXPECT_EQ(openedFiles, (std::vector<QString>{prefix.filePath(QStringLiteral("share/quarvel/license.txt"))}));

    ASSERT_TRUE(touch(prefix.filePath(QStringLiteral("bin/license.txt"))));   // one beside the program wins
    // The same box is asked again without being rebuilt, so it must search anew at each click and
    // not keep the path it found before.
    box->LicensePrivacyPolicy1->trigger();
    ASSERT_EQ(openedFiles.size(), 2u);
    EXPECT_EQ(openedFiles[1], prefix.filePath(QStringLiteral("bin/license.txt")));
    EXPECT_TRUE(errorBoxes.empty());
}

TEST_F(AboutBoxTest, EscapeOnEitherButtonClosesAndFreesTheBox) {
    // The third pass is the counter-check: the letter A sent to the first button must leave the
    // box open.
    for (const char* name : {"BitBtn1", "BitBtn2", "other key"}) {
        SCOPED_TRACE(name);
        // The Escape passes free the box, so the pass after them needs a new one.
        if (!box)
            SetUp();
        box->show();
        const bool other = QByteArray(name) == "other key";
        QPushButton* button = QByteArray(name) == "BitBtn2" ? box->BitBtn2 : box->BitBtn1;
        QKeyEvent key(QEvent::KeyPress, other ? Qt::Key_A : Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(button, &key);
        // Closing only posts the deletion, and the pointer turns null once that event has been
        // delivered.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(box.isNull(), !other);
    }
}

TEST_F(AboutBoxTest, OkClosesAndFreesTheBox) {
    box->show();
    box->BitBtn1->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull());
}

TEST_F(AboutBoxTest, DraggingMovesTheWindowWithAnyButtonButTheRight) {
    // The pointers all belong to the one box of the fixture, which is fine because no case closes
    // it.
    const struct {
        const char* name;
        QWidget* source;
        Qt::MouseButton button;
        bool moves;
    } kCases[] = {
        {"window, left", box, Qt::LeftButton, true},
        {"panel, middle", box->Panel1, Qt::MiddleButton, true},
        {"icon, left", box->Image1, Qt::LeftButton, true},
        {"logo, left", box->Image2, Qt::LeftButton, true},
        {"product line, left", box->Label2, Qt::LeftButton, true},
        {"picture, left", box->ImageEgg, Qt::LeftButton, true},
        {"window, right", box, Qt::RightButton, false},
        {"icon, right", box->Image1, Qt::RightButton, false},
        {"web-site link, left", box->Label5, Qt::LeftButton, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Puts the window back, since an earlier case may have moved it.
        box->move(100, 100);
        const QPoint start = box->pos();
        mouse(c.source, QEvent::MouseButtonPress, c.button, {300, 300});
        EXPECT_EQ(box->dragging, c.moves);
        mouse(c.source, QEvent::MouseMove, c.button, {330, 290});
        mouse(c.source, QEvent::MouseMove, c.button, {335, 280});
        // The offset is taken from the press at (300, 300) to the last point (335, 280), which is
        // 35 and -20. Adding up the offsets of both moves, (30, -10) and (35, -20), would wrongly
        // give (65, -30).
        EXPECT_EQ(box->pos(), c.moves ? start + QPoint(35, -20) : start);
        mouse(c.source, QEvent::MouseButtonRelease, c.button, {335, 280});
        EXPECT_FALSE(box->dragging);
        // A move after the release must leave the window where it was dropped.
        mouse(c.source, QEvent::MouseMove, Qt::NoButton, {400, 400});
        EXPECT_EQ(box->pos(), c.moves ? start + QPoint(35, -20) : start);
    }
}

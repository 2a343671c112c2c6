/*
 * Exercises the update popup: where it opens, how it closes, which address its link opens and how
 * it is dragged. popup() builds it hidden, with a fake desktop that records what would be opened
 * and, if wanted, a made-up pointer position. Tests then either let the event loop run until the
 * popup's timers have done their work, or call the timer handlers themselves to control the steps.
 * Mouse input goes straight to the child widgets through sendMouse. Closing hides the popup, which
 * stays owned by the test's unique_ptr.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <functional>

#include "FakeDesktop.h"
#include "services/ui/NewVer.h"

namespace {

// Runs the event loop until the condition holds. It also returns when the limit is reached,
// without failing the test, so callers have to check the condition again afterwards.
void waitUntil(const std::function<bool()>& done) {
    QElapsedTimer clock;
    clock.start();
    // The limit only ends a wait for something that never comes; a loaded machine is slow.
    while (!done() && clock.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The popup calls the desktop later, when the link is clicked, so the desktop must outlive it. The
// tests declare the desktop first, and it is destroyed last.
std::unique_ptr<TNewVer> popup(platform::Desktop& desktop,
                               const QString& url = QStringLiteral("https://www.quarvel.example/q-2.2.exe"),
                               std::function<QPoint()> pointerPosition = {}) {
    return std::make_unique<TNewVer>(QStringLiteral("Quarvel"), QStringLiteral("2.2"), url,
                                     QStringLiteral("www.quarvel.example"), QIcon(), desktop, nullptr,
                                     std::move(pointerPosition));
}

// A move carries the held button (Qt delivers no button-less moves without tracking).
void sendMouse(QWidget* target, QEvent::Type type, Qt::MouseButton button, QPoint global) {
    // Worked out anew for each event, because a drag moves the window and the same global point
    // then has another local position.
    const QPoint local = target->mapFromGlobal(global);
    // Follows Qt's convention: a move names no changed button, and a release no longer lists its
    // button as held.
    const Qt::MouseButton changed = type == QEvent::MouseMove ? Qt::NoButton : button;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(local), QPointF(local), QPointF(global), changed, held, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

}   // namespace

TEST(NewVer, OpensInTheTopRightCornerWithItsTexts) {
    testsupport::FakeDesktop desktop;
    auto p = popup(desktop);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(p->size(), QSize(320, 68));
    // Five pixels from the top and right edges of the full screen area. On a screen 1920 wide that
    // starts at 0, x is 1920 - 320 - 5 = 1595 and y is 5.
    EXPECT_EQ(p->pos(), QPoint(screen.x() + screen.width() - 320 - 5, screen.y() + 5));
    EXPECT_TRUE(p->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(p->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(p->windowFlags() & Qt::WindowType_Mask, Qt::Tool);   // no taskbar entry
    EXPECT_EQ(p->Label1->text(), QStringLiteral("UPDATE AVAILABLE"));
    EXPECT_EQ(p->Label2->text(), QStringLiteral("Click to download Quarvel 2.2"));
    EXPECT_TRUE(p->Label1->font().bold());
    EXPECT_EQ(p->Label1->font().pixelSize(), 13);
    EXPECT_TRUE(p->Label2->font().underline());
    EXPECT_EQ(p->Label2->font().pixelSize(), 13);
    EXPECT_EQ(p->Image1->size(), QSize(60, 60));
    EXPECT_EQ(p->Button1->size(), QSize(22, 22));
    EXPECT_EQ(p->Panel3->width(), 22);
    EXPECT_EQ(p->TimerStart->interval(), 1);
    EXPECT_EQ(p->TimerClose->interval(), 1000);
    EXPECT_EQ(p->TimerLink->interval(), 100);
    EXPECT_FALSE(p->isVisible());   // shown by TimerStart

    // Both conditions are needed: the popup is visible before its animation ends, and the mask is
    // empty again only when the whole window shows.
    waitUntil([&] { return p->isVisible() && p->mask().isEmpty(); });
    EXPECT_TRUE(p->isVisible());
    EXPECT_TRUE(p->mask().isEmpty());   // the opening animation has ended
    // The animation must leave the window at its first place and size; 325 is the width of 320
    // plus the margin of 5.
    EXPECT_EQ(p->geometry(), QRect(screen.x() + screen.width() - 325, screen.y() + 5, 320, 68));
}

TEST(NewVer, ClosesByItselfOnTheEleventhTickAndIsOnlyHidden) {
    testsupport::FakeDesktop desktop;
    auto p = popup(desktop);
    waitUntil([&] { return p->isVisible(); });
    // A real tick in between would add to the ten below and close the popup too early.
    p->TimerClose->stop();   // ticks driven here
    // Ten ticks leave it open; the next call is the eleventh and closes it.
    for (int tick = 1; tick <= 10; ++tick)
        p->TimerCloseTimer();
    QCoreApplication::processEvents();
    EXPECT_TRUE(p->isVisible());
    p->TimerCloseTimer();
    // Goes null if the popup is destroyed. As the unique_ptr still owns it, a popup that deleted
    // itself would be deleted twice.
    QPointer<TNewVer> alive(p.get());
    // Waits, because the window need not be hidden yet when the handler returns.
    waitUntil([&] { return !p->isVisible(); });
    EXPECT_FALSE(p->isVisible());
    QCoreApplication::processEvents();
    EXPECT_FALSE(alive.isNull());
}

// The address is used just when its scheme is https and its host is the maker's. Anything else, be
// it another host, another scheme, a local path or nothing at all, leads to the root page of that
// host over https, so a click always has a web page to open.
TEST(NewVer, LinkOpensOnlyHttpsOnTheMakersHostElseTheMakersPage) {
    const struct {
        const char* name;
        const char* url;
        const char* target;
    } kCases[] = {
        {"https on the maker's host", "https://www.quarvel.example/q-2.2.exe", "https://www.quarvel.example/q-2.2.exe"},
        {"https elsewhere", "https://dl.example/q-2.2.exe", "https://www.quarvel.example/"},
        {"http on the maker's host", "http://www.quarvel.example/q", "https://www.quarvel.example/"},
        {"http in capitals", "HTTP://dl.example/q", "https://www.quarvel.example/"},
        {"empty", "", "https://www.quarvel.example/"},
        {"ftp", "ftp://dl.example/q", "https://www.quarvel.example/"},
        {"local path", "/tmp/q.exe", "https://www.quarvel.example/"},
        {"windows path", "C:\\q.exe", "https://www.quarvel.example/"},
        {"file scheme", "file:///etc/passwd", "https://www.quarvel.example/"},
        {"javascript", "javascript:alert(1)", "https://www.quarvel.example/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TNewVer::linkTarget(QString::fromUtf8(c.url), QStringLiteral("www.quarvel.example")),
                  QString::fromUtf8(c.target));
    }
}

TEST(NewVer, ClickOnTheLinkOpensTheAddressAndCloses) {
    testsupport::FakeDesktop desktop;
    auto p = popup(desktop);
    QStringList opened;
    // Set after the popup was built, which works because the hook is looked up when the link is
    // clicked.
    desktop.onOpenAddress = [&](const QString& address) {
        opened << address;
        return false;   // a failure is ignored
    };
    waitUntil([&] { return p->isVisible(); });
    // Taken after the popup is shown, when the label has its final place on the screen.
    const QPoint at = p->Label2->mapToGlobal(p->Label2->rect().center());
    sendMouse(p->Label2, QEvent::MouseButtonPress, Qt::LeftButton, at);
    EXPECT_FALSE(p->dragging);   // the link starts no drag
    sendMouse(p->Label2, QEvent::MouseButtonRelease, Qt::LeftButton, at);
    // Comparing the whole list also proves that one click opens the address once.
    EXPECT_EQ(opened, QStringList{QStringLiteral("https://www.quarvel.example/q-2.2.exe")});
    // Checked without waiting: the click hides the popup at once, even though opening the address
    // reported failure.
    EXPECT_FALSE(p->isVisible());
}

TEST(NewVer, CloseButtonHides) {
    testsupport::FakeDesktop desktop;
    auto p = popup(desktop);
    waitUntil([&] { return p->isVisible(); });
    p->Button1->click();
    EXPECT_FALSE(p->isVisible());
}

// Dragging works from the panels, the icon and the title. The link is left out because a click
// there has its own meaning, and the right button never starts a drag.
TEST(NewVer, DragsWithAnyButtonButTheRight) {
    const struct {
        const char* name;
        const char* widget;
        Qt::MouseButton button;
        bool moves;
    } kCases[] = {
        {"left on the window's panel", "Panel1", Qt::LeftButton, true},
        {"middle on the icon", "Image1", Qt::MiddleButton, true},
        {"left on the title", "Label1", Qt::LeftButton, true},
        {"left beside the close button", "Panel3", Qt::LeftButton, true},
        {"right on the panel", "Panel1", Qt::RightButton, false},
        {"left on the link", "Label2", Qt::LeftButton, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeDesktop desktop;
        auto p = popup(desktop);
        // Showing the popup by hand lets the test go on without running the event loop, so no
        // timer should step in while positions are compared.
        p->TimerStart->stop();
        p->TimerStartTimer();
        auto* target = p->findChild<QWidget*>(QLatin1String(c.widget));
        ASSERT_NE(target, nullptr);
        const QPoint start = p->pos();
        // Two pixels inside the widget. The target is addressed directly, so for Panel3 the event
        // reaches the panel and not the button in it.
        const QPoint grab = target->mapToGlobal(QPoint(2, 2));
        sendMouse(target, QEvent::MouseButtonPress, c.button, grab);
        EXPECT_EQ(p->dragging, c.moves);
        sendMouse(target, QEvent::MouseMove, c.button, grab + QPoint(-30, 12));
        // Both moves are measured from the grab point, so the window must end 50 left and 20 down.
        // Adding the full offsets up would give -80 and 32 instead.
        sendMouse(target, QEvent::MouseMove, c.button, grab + QPoint(-50, 20));
        EXPECT_EQ(p->pos(), c.moves ? start + QPoint(-50, 20) : start);
        if (c.moves) {
            // dx and dy hold the last pointer position on the screen, so each move shifts the
            // window by the difference from it; the second move adds -20 and 8.
            EXPECT_EQ(QPoint(p->dx, p->dy), grab + QPoint(-50, 20));
        }
        sendMouse(target, QEvent::MouseButtonRelease, c.button, grab + QPoint(-50, 20));
        EXPECT_FALSE(p->dragging);
        // The event still claims a held button, so it is the cleared dragging flag that has to
        // stop the window here.
        sendMouse(target, QEvent::MouseMove, c.button, grab + QPoint(-90, 40));
        EXPECT_EQ(p->pos(), c.moves ? start + QPoint(-50, 20) : start);   // released: no more moving
    }
}

TEST(NewVer, LinkColourFollowsThePointer) {
    testsupport::FakeDesktop desktop;
    // Read by the popup through the lambda, so it is declared before the popup and the real mouse
    // plays no part.
    QPoint pointer;
    auto p = popup(desktop, QStringLiteral("https://www.quarvel.example/q-2.2.exe"), [&] { return pointer; });
    waitUntil([&] { return p->isVisible(); });
    pointer = p->Label2->mapToGlobal(p->Label2->rect().center());
    // The handler compares the pointer with the link whenever it is called, so the test can set a
    // position and see the colour without waiting for the 100 ms timer.
    p->TimerLinkTimer();
    EXPECT_EQ(p->Label2->palette().color(QPalette::WindowText), p->palette().color(QPalette::Highlight));
    // Over the title, which is inside the popup but not on the link, so the colour must go back to
    // the normal text colour.
    pointer = p->Label1->mapToGlobal(p->Label1->rect().center());
    p->TimerLinkTimer();
    EXPECT_EQ(p->Label2->palette().color(QPalette::WindowText), p->palette().color(QPalette::WindowText));
}

/*
 * Exercises the error window by opening it through ShowErrorWindow and reading its public widgets.
 * The tests cover its text, links, caret, placement, busy pointer and clipboard. FakeDesktop is
 * handed to the window in place of the real desktop, so a pressed link arrives at the
 * onOpenAddress hook. No event loop runs here, so closed windows stay allocated until a test or
 * TearDown delivers the DeferredDelete events itself. Positions passed to the helpers count
 * characters of the converted text, where a line break takes one place.
 */
#include "connection/ui/FormError.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include "FakeDesktop.h"
#include "QtPrinters.h"
#include <gtest/gtest.h>

namespace {

// Every link in the text area, as href strings in order.
QStringList linksOf(const TFormError& w) {
    // Walks block by block and fragment by fragment, adding one entry per anchor fragment. An
    // address split over two character formats would therefore be listed twice and fail the
    // comparisons.
    QStringList links;
    for (QTextBlock b = w.Memo1->document()->begin(); b.isValid(); b = b.next()) {
        for (auto f = b.begin(); !f.atEnd(); ++f) {
            if (f.fragment().charFormat().isAnchor())
                links << f.fragment().charFormat().anchorHref();
        }
    }
    return links;
}

// The caret rectangle lies on the left edge of the character at the position, so two pixels to the
// right lands inside that character. The event goes to the viewport because that is the widget
// whose coordinates cursorRect uses and which takes the mouse for a QTextEdit. sendEvent delivers
// at once, so the effects can be checked on return.
void press(TFormError& w, int position, Qt::MouseButton button) {
    QTextCursor c(w.Memo1->document());
    c.setPosition(position);
    const QPoint at = w.Memo1->cursorRect(c).center() + QPoint(2, 0);
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(at), w.Memo1->viewport()->mapToGlobal(QPointF(at)), button,
                      button, Qt::NoModifier);
    QApplication::sendEvent(w.Memo1->viewport(), &event);
}

// Closing only queues the deletion, so the loop can run over all windows first. The flush
// afterwards then destroys them before the next test looks at the top-level widgets.
void closeAll() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<TFormError*>(w))
            w->close();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class FormErrorTest : public ::testing::Test {
protected:
    // Runs even after a failed ASSERT, and before the desktop member, which the windows were
    // given, is destroyed.
    void TearDown() override { closeAll(); }
    testsupport::FakeDesktop desktop;
};

TEST_F(FormErrorTest, ShowsTheTextModelessWithTheCaretAtTheEnd) {
    // The input mixes lone CR with CR LF. Each of them must become one line break, so the two
    // leading CRs give two empty lines and the CR LF gives one break, not two.
    TFormError* w = ShowErrorWindow(
        QStringLiteral("\r\rSocket Error # 10061\r\nConnection refused.\rhttps://x.example/a/"), desktop);
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isModal());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("ERROR"));
    EXPECT_EQ(w->Memo1->toPlainText(),
              QStringLiteral("\n\nSocket Error # 10061\nConnection refused.\nhttps://x.example/a/"));
    // characterCount includes the final paragraph separator, so the last caret position is one
    // less: an empty document counts 1 and has its caret at 0.
    EXPECT_EQ(w->Memo1->textCursor().position(), w->Memo1->document()->characterCount() - 1);
    EXPECT_FALSE(w->Memo1->textCursor().hasSelection());
    EXPECT_TRUE(w->Memo1->isReadOnly());
    EXPECT_TRUE(w->Button1->isDefault());
    EXPECT_EQ(w->Button1->text(), QStringLiteral("OK"));
    ASSERT_EQ(w->PopupMenu1->actions().size(), 1);
    EXPECT_EQ(w->PopupMenu1->actions()[0]->text(), QStringLiteral("Copy"));
}

TEST_F(FormErrorTest, SeveralWindowsLiveIndependentlyAndOkFreesOne) {
    // QPointer becomes null when its object is destroyed, which is how the test tells a freed
    // window from a hidden one.
    QPointer<TFormError> first = ShowErrorWindow(QStringLiteral("first"), desktop);
    QPointer<TFormError> second = ShowErrorWindow(QStringLiteral("second"), desktop);
    first->Button1->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());   // destroyed, not hidden
    ASSERT_FALSE(second.isNull());
    EXPECT_TRUE(second->isVisible());
}

TEST_F(FormErrorTest, OwnedByTheMainWindowAndASecondOneOpensOffset) {
    // The windows are children of this stack object, so those still open are destroyed with it
    // when the test body ends, before TearDown.
    QWidget owner;
    owner.resize(550, 512);
    owner.show();
    TFormError* first = ShowErrorWindow(QStringLiteral("first"), desktop, &owner);
    TFormError* second = ShowErrorWindow(QStringLiteral("second"), desktop, &owner);
    EXPECT_EQ(first->parentWidget(), &owner);
    EXPECT_EQ(second->parentWidget(), &owner);
    EXPECT_TRUE(second->isWindow());
    EXPECT_FALSE(second->isModal());
    // Down and to the right: the first one's caption and text stay in sight.
    EXPECT_GT(second->x(), first->x());
    EXPECT_GT(second->y(), first->y());

    // A closed window frees its place for the next one.
    const QPoint firstPlace = first->pos();
    // The position was copied beforehand because first dangles once the deferred delete has run.
    // The second window is still open at its offset, so the third must take the vacant place
    // instead of stepping on from the second.
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    TFormError* third = ShowErrorWindow(QStringLiteral("third"), desktop, &owner);
    EXPECT_EQ(third->pos(), firstPlace);
}

TEST_F(FormErrorTest, DetectsWebAddressesAndShowsMarkupAsText) {
    TFormError* w = ShowErrorWindow(
        QStringLiteral(
            "\r\r[ALERT] <b>Log in</b> via https://support.example.com/mail/answer/78754 (Failure)\r\n"
            "More at http://example.org/x.\rhttps://www.quarvel.example/blog/how-to-download-emails-from-gmail/"),
        desktop);
    // The full stop after "/x" is left out of the link, while a trailing slash belongs to it. A
    // space or a line break ends an address.
    EXPECT_EQ(linksOf(*w),
              (QStringList{QStringLiteral("https://support.example.com/mail/answer/78754"),
                           QStringLiteral("http://example.org/x"),
                           QStringLiteral("https://www.quarvel.example/blog/how-to-download-emails-from-gmail/")}));
    EXPECT_TRUE(w->Memo1->toPlainText().contains(QStringLiteral("<b>Log in</b>")));
    EXPECT_FALSE(w->Memo1->textCursor().hasSelection());   // detection keeps the caret at the end

    TFormError* plain = ShowErrorWindow(QStringLiteral("\r\rRead timed out."), desktop);
    EXPECT_TRUE(linksOf(*plain).isEmpty());
}

TEST_F(FormErrorTest, LeftPressOnALinkOpensItWithABusyPointerForASecond) {
    const QString text =
        QStringLiteral("\r\rLogin failed.\rhttps://www.quarvel.example/blog/how-to-download-emails-from-gmail/");
    TFormError* w = ShowErrorWindow(text, desktop);
    QStringList opened;
    desktop.onOpenAddress = [&](const QString& a) {
        opened << a;
        return false;   // a link that cannot be opened gives no message
    };
    // The two leading breaks, the 13 characters of "Login failed." and one more break make 16, so
    // the link starts at position 16 and the presses aim at 21.
    const int linkStart = int(QStringLiteral("\n\nLogin failed.\n").size());
    press(*w, 3, Qt::LeftButton);   // plain text: only moves the caret
    press(*w, linkStart + 5, Qt::RightButton);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    press(*w, linkStart + 5, Qt::LeftButton);
    EXPECT_EQ(opened,
              QStringList{QStringLiteral("https://www.quarvel.example/blog/how-to-download-emails-from-gmail/")});
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    EXPECT_TRUE(w->TimerURLclick->isActive());
    EXPECT_EQ(w->TimerURLclick->interval(), 1000);
    // The timer's handler is called directly to avoid waiting the full second. It has to stop the
    // timer and remove the override cursor.
    w->TimerURLclickTimer();
    EXPECT_FALSE(w->TimerURLclick->isActive());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(FormErrorTest, CopyPutsTheSelectionOnTheClipboard) {
    TFormError* w = ShowErrorWindow(QStringLiteral("\r\rSocket Error # 10061\r\nConnection refused."), desktop);
    // A known text shows that Copy without a selection leaves the clipboard alone instead of
    // emptying it.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    w->Copy1->trigger();   // nothing selected
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    QTextCursor c(w->Memo1->document());
    // The two breaks take positions 0 and 1 and "Socket " the next seven, so "Error" runs from 9
    // up to 14.
    c.setPosition(2 + 7);
    c.setPosition(2 + 12, QTextCursor::KeepAnchor);
    w->Memo1->setTextCursor(c);
    w->Copy1->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Error"));
}

}   // namespace

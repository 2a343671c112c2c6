/*
 * Collects a like or dislike, a free text and an optional e-mail address, and sends them to the
 * maker's host. FormCreate builds the window from layouts. The two choice panels are plain labels,
 * so eventFilter turns mouse releases on them into select, which stores the choice in m_choice and
 * redraws both. BitBtn1Click then checks the text, checks the address, sends while blocking the
 * window, and reports the result. The window closes after a success and stays open with its
 * contents after a failure.
 */
#include "services/ui/FeedbackForm.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {

constexpr int kClientWidth = 525;
// The fixed rows take 46, 30 and 39 of these pixels; the memo gets what the two labels leave of
// the remaining 211.
constexpr int kClientHeight = 326;

QFont tahoma(int pixels, bool bold = false) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The pictures of the two choices: a smiling and a frowning face, 32 x 32.
QPixmap face(bool smiling) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x5a, 0x46, 0x00), 1.5));
    p.setBrush(smiling ? QColor(0xff, 0xd2, 0x3c) : QColor(0xf0, 0x9a, 0x5a));
    p.drawEllipse(QRectF(2, 2, 28, 28));
    p.setBrush(QColor(0x5a, 0x46, 0x00));
    p.drawEllipse(QRectF(10, 10, 3.5, 4.5));
    p.drawEllipse(QRectF(18.5, 10, 3.5, 4.5));
    p.setBrush(Qt::NoBrush);
    QPainterPath mouth;
    // y grows downwards, so the control point below the ends (27 against 19) pulls the middle down
    // to y = 23 and makes a smile; the frown's point at 17 lifts the middle from 24 to 20.5.
    if (smiling) {
        mouth.moveTo(9, 19);
        mouth.quadTo(16, 27, 23, 19);
    } else {
        mouth.moveTo(9, 24);
        mouth.quadTo(16, 17, 23, 24);
    }
    p.drawPath(mouth);
    return pixmap;
}

// The panel is returned without a parent, and the layout it is added to gives it one. The picture
// is its child, handed back through the reference parameter and placed by hand, so the centred
// caption ignores it.
QLabel* choicePanel(const char* name, const QString& caption, QLabel*& image, const char* imageName, bool smiling) {
    auto* panel = new QLabel(caption);
    panel->setObjectName(QLatin1String(name));
    panel->setFont(tahoma(16));
    panel->setAlignment(Qt::AlignCenter);
    panel->setAutoFillBackground(true);
    panel->setLineWidth(2);
    panel->setCursor(Qt::PointingHandCursor);
    image = new QLabel(panel);
    image->setObjectName(QLatin1String(imageName));
    image->setPixmap(face(smiling));
    image->setGeometry(6, 7, 32, 32);
    return panel;
}

// Restores the pointer however the send ends.
struct BusyPointer {
    // Qt keeps override cursors on a stack, so each set needs exactly one restore; the destructor
    // supplies it.
    BusyPointer() { QApplication::setOverrideCursor(Qt::BusyCursor); }
    ~BusyPointer() { QApplication::restoreOverrideCursor(); }
};

}   // namespace

void feedback::showMessageBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption, const QString& text) {
    QString shown = text;
    // BitBtn1Click separates paragraphs with two carriage returns, which become a blank line here.
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QMessageBox box(icon, caption, shown, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void feedback::beep() {
    QApplication::beep();
}

TFeedbackForm::TFeedbackForm(const platform::TAppIdentity& identity, const QString& makerHost, const QIcon& sendIcon,
                             FeedbackFormSetup setup, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_identity(identity), m_makerHost(makerHost), m_setup(std::move(setup)) {
    setObjectName(QStringLiteral("FeedbackForm"));
    setAttribute(Qt::WA_DeleteOnClose);
    FormCreate(sendIcon);
}

void TFeedbackForm::FormCreate(const QIcon& sendIcon) {
    setWindowTitle(m_identity.ProductName + QLatin1Char(' ') + QStringLiteral("feedback"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setFixedSize(kClientWidth, kClientHeight);

    // Widgets below are created without a parent; adding them to a layout hands them to the dialog
    // or to the row's panel, which then owns them.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Panel3 = new QWidget;
    Panel3->setObjectName(QStringLiteral("Panel3"));
    Panel3->setFixedHeight(46);
    auto* choices = new QHBoxLayout(Panel3);
    choices->setContentsMargins(0, 0, 0, 0);
    choices->setSpacing(0);
    Panel4 = choicePanel("Panel4", QStringLiteral("I like it!"), Image1, "Image1", true);
    Panel5 = choicePanel("Panel5", QStringLiteral("I dislike it!"), Image2, "Image2", false);
    choices->addWidget(Panel4, 1);
    choices->addWidget(Panel5, 1);
    // Draws both panels unselected without going through select, which would also store a choice.
    showChoice(Panel4, false);
    showChoice(Panel5, false);
    for (QWidget* w : {static_cast<QWidget*>(Panel4), static_cast<QWidget*>(Image1), static_cast<QWidget*>(Panel5),
                       static_cast<QWidget*>(Image2)})
        w->installEventFilter(this);
    column->addWidget(Panel3);

    Label1 = new QLabel(QStringLiteral("We would really appreciate your feedback."));
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setFont(tahoma(16));
    Label1->setContentsMargins(8, 6, 8, 2);
    column->addWidget(Label1);
    Label2 = new QLabel(QStringLiteral("What did you like or dislike?"));
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setFont(tahoma(13, true));
    Label2->setContentsMargins(8, 2, 8, 4);
    column->addWidget(Label2);

    Memo1 = new QPlainTextEdit;
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setFont(tahoma(13));
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    Memo1->installEventFilter(this);
    // QPlainTextEdit has no length limit of its own, so each change is checked afterwards. Edit1
    // below uses setMaxLength instead.
    connect(Memo1, &QPlainTextEdit::textChanged, this, &TFeedbackForm::limitMemo);
    column->addWidget(Memo1, 1);

    Panel1 = new QWidget;
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(30);
    auto* emailRow = new QHBoxLayout(Panel1);
    emailRow->setContentsMargins(0, 0, 4, 0);
    emailRow->setSpacing(0);
    Label3 = new QLabel(QStringLiteral("Include my e-mail:"));
    Label3->setObjectName(QStringLiteral("Label3"));
    Label3->setFixedWidth(107);
    Label3->setAlignment(Qt::AlignCenter);
    Edit1 = new QLineEdit;
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setMaxLength(services::kMaxEmailChars);
    Edit1->installEventFilter(this);
    Label3->setBuddy(Edit1);
    emailRow->addWidget(Label3);
    emailRow->addWidget(Edit1, 1);
    column->addWidget(Panel1);

    Panel2 = new QWidget;
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedHeight(39);
    auto* buttonRow = new QHBoxLayout(Panel2);
    buttonRow->setContentsMargins(0, 3, 4, 3);
    BitBtn1 = new QPushButton(sendIcon, QStringLiteral("Send"));
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setFont(tahoma(16));
    BitBtn1->setFixedSize(172, 33);
    // Buttons in a QDialog are auto-default unless told otherwise; Enter in Edit1 would then send
    // the feedback.
    BitBtn1->setAutoDefault(false);
    BitBtn1->installEventFilter(this);
    connect(BitBtn1, &QPushButton::clicked, this, &TFeedbackForm::BitBtn1Click);
    buttonRow->addStretch(1);
    buttonRow->addWidget(BitBtn1);
    column->addWidget(Panel2);

    setTabOrder(Memo1, Edit1);
    setTabOrder(Edit1, BitBtn1);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void TFeedbackForm::showChoice(QLabel* panel, bool selected) {
    // The colours come from the form's palette, not the panel's, whose own entries were
    // overwritten by the previous call and could not bring back the unselected look.
    const QPalette base = palette();
    QPalette look = panel->palette();
    look.setColor(QPalette::Window, base.color(selected ? QPalette::Highlight : QPalette::Button));
    look.setColor(QPalette::WindowText, base.color(selected ? QPalette::HighlightedText : QPalette::WindowText));
    panel->setPalette(look);
    panel->setFrameStyle(QFrame::Panel | (selected ? QFrame::Sunken : QFrame::Raised));
}

void TFeedbackForm::select(services::FeedbackChoice choice) {
    // The choice can be switched but not cleared.
    m_choice = choice;
    showChoice(Panel4, choice == services::FeedbackChoice::Like);
    showChoice(Panel5, choice == services::FeedbackChoice::Dislike);
}

void TFeedbackForm::Image1Click() {
    select(services::FeedbackChoice::Like);
}

void TFeedbackForm::Image2Click() {
    select(services::FeedbackChoice::Dislike);
}

void TFeedbackForm::limitMemo() {
    const int excess = static_cast<int>(Memo1->toPlainText().size()) - services::kMaxFeedbackChars;
    if (excess <= 0)
        return;
    // Drop what was just typed or pasted beyond the limit, as a length-limited box would.
    QTextCursor cursor = Memo1->textCursor();
    // After typing or pasting, the caret stands right behind the new text. With 10 characters too
    // many and the caret at 200, positions 190 to 200 are removed; text after the caret stays.
    const int end = cursor.position();
    cursor.setPosition(qMax(0, end - excess));
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    // The removal raises textChanged again; once the length fits, that nested call returns at
    // once.
    cursor.removeSelectedText();
    Memo1->setTextCursor(cursor);
}

void TFeedbackForm::BitBtn1Click() {
    const std::optional<QString> feedback =
        services::composeFeedbackText(m_choice, Memo1->toPlainText().split(QLatin1Char('\n')));
    // Without a composed text nothing is sent; the focus moves to the memo and a beep takes the
    // place of a message box.
    if (!feedback) {
        Memo1->setFocus();
        m_setup.beep();
        return;
    }
    const QString email = services::trimBlanksAndControls(Edit1->text());
    // The address is optional: blank input passes, and only a non-empty one has to be valid.
    if (!email.isEmpty() && !services::IsValidEmailAddress(email)) {
        Edit1->setFocus();
        m_setup.showMessage(this, QMessageBox::Critical, QStringLiteral("Failure"),
                            QStringLiteral("Invalid e-mail address!"));
        return;
    }
    // Declared outside the block so the result survives it. The block ends before any message box
    // opens, so the normal pointer is back by then.
    bool received = false;
    {
        // The send holds the window thread, so the window takes no input until it ends.
        const BusyPointer busy;
        received = services::sendFeedback(m_makerHost, services::feedbackFields(m_identity, *feedback, email),
                                          m_setup.makerCaFile);
    }
    if (received) {
        m_setup.showMessage(
            this, QMessageBox::Information, QStringLiteral("Success"),
            QStringLiteral("Your feedback is received.") + QStringLiteral("\r\r") + QStringLiteral("Thank you!"));
        close();
    } else {
        // The window is left open, so the text and the choice are still there for another try.
        m_setup.showMessage(this, QMessageBox::Critical, QStringLiteral("Failure"),
                            QStringLiteral("Something went wrong. Your feedback could not be delivered.") +
                                QStringLiteral("\r\r") + QStringLiteral("Please try again later."));
    }
}

bool TFeedbackForm::eventFilter(QObject* watched, QEvent* event) {
    // The picture covers part of its panel, so a click may land on either, and both mean the same
    // choice. Returning true also keeps a release on the picture from travelling up to the panel
    // and selecting again.
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        if (watched == Panel4 || watched == Image1) {
            Image1Click();
            return true;
        }
        if (watched == Panel5 || watched == Image2) {
            Image2Click();
            return true;
        }
    }
    // BitBtn1KeyDown, Memo1KeyDown, Edit1KeyPress: Esc closes the window and inserts nothing.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        (watched == Memo1 || watched == BitBtn1 || watched == Edit1)) {
        // True stops the key here, so neither the widget nor QDialog's own Escape handling sees
        // it.
        close();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

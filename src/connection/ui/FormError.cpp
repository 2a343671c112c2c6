#include "connection/ui/FormError.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextBlock>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kCascadeStep = 24;   // about a title bar: the window below still shows its caption

// A red disc with a white diagonal cross, drawn at 64 x 64 and shown at 32 x 32.
QPixmap errorPicture() {
    QPixmap big(64, 64);
    big.fill(Qt::transparent);
    QPainter p(&big);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd9, 0x1e, 0x18));
    p.drawEllipse(QRectF(2, 2, 60, 60));
    p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(21, 21), QPointF(43, 43));
    p.drawLine(QPointF(43, 21), QPointF(21, 43));
    p.end();
    return big.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// http and https addresses; punctuation that ends a sentence is not part of the address.
const QRegularExpression& urlPattern() {
    static const QRegularExpression pattern(QStringLiteral(R"(\bhttps?://[^\s<>"]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

}   // namespace

TFormError::TFormError(platform::Desktop& desktop, QWidget* parent) : QDialog(parent), m_desktop(desktop) {
    setObjectName(QStringLiteral("FormError"));
    setWindowTitle(QStringLiteral("ERROR"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);        // freed, not hidden
    setAttribute(Qt::WA_QuitOnClose, false);   // the program ends with its main window
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    setFixedSize(414, 165);
    QPalette face = palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    setPalette(face);
    setAutoFillBackground(true);

    Panel1 = new QWidget;
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedWidth(56);
    QPalette textBackground = Panel1->palette();
    textBackground.setColor(QPalette::Window, textBackground.color(QPalette::Base));
    Panel1->setPalette(textBackground);
    Panel1->setAutoFillBackground(true);   // the icon sits on the text's background
    Image1 = new QLabel(Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(12, 24, 32, 32);
    Image1->setPixmap(errorPicture());

    Memo1 = new QTextEdit;
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setReadOnly(true);
    Memo1->setAcceptRichText(false);
    Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setFont(QFont(QStringLiteral("Tahoma"), 8));
    Memo1->setContextMenuPolicy(Qt::CustomContextMenu);
    Memo1->viewport()->installEventFilter(this);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Copy1 = PopupMenu1->addAction(QStringLiteral("Copy"));
    Copy1->setObjectName(QStringLiteral("Copy1"));
    connect(Copy1, &QAction::triggered, this, &TFormError::Copy1Click);
    connect(Memo1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(Memo1->viewport()->mapToGlobal(at)); });

    Panel2 = new QWidget;
    Panel2->setObjectName(QStringLiteral("Panel2"));
    Panel2->setFixedHeight(53);
    auto* buttons = new QHBoxLayout(Panel2);
    buttons->setContentsMargins(0, 14, 14, 14);
    buttons->addStretch(1);
    ButtonTrust = new QPushButton(QStringLiteral("Trust this certificate"));
    ButtonTrust->setObjectName(QStringLiteral("ButtonTrust"));
    ButtonTrust->setFixedHeight(25);
    ButtonTrust->setAutoDefault(false);   // Enter keeps meaning OK, never trust
    ButtonTrust->hide();
    buttons->addWidget(ButtonTrust);
    connect(ButtonTrust, &QPushButton::clicked, this, [this] {
        if (m_trust)
            m_trust();
        close();
    });
    Button1 = new QPushButton(QStringLiteral("OK"));
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setFixedSize(75, 25);
    Button1->setDefault(true);   // Enter presses it
    Button1->setAutoDefault(true);
    buttons->addWidget(Button1);
    connect(Button1, &QPushButton::clicked, this, &TFormError::Button1Click);

    auto* upper = new QHBoxLayout;
    upper->setContentsMargins(0, 0, 0, 0);
    upper->setSpacing(0);
    upper->addWidget(Panel1);
    upper->addWidget(Memo1, 1);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(upper, 1);
    column->addWidget(Panel2);

    TimerURLclick = new QTimer(this);
    TimerURLclick->setObjectName(QStringLiteral("TimerURLclick"));
    TimerURLclick->setInterval(1000);
    connect(TimerURLclick, &QTimer::timeout, this, &TFormError::TimerURLclickTimer);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TFormError::~TFormError() {
    Memo1->viewport()->removeEventFilter(this);   // its events may outlive our part of the object
    if (m_busyShown)
        QApplication::restoreOverrideCursor();
}

void TFormError::setErrorText(const QString& text) {
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    Memo1->setPlainText(lines);   // never interpreted as markup
    QTextCursor caret = Memo1->textCursor();
    caret.movePosition(QTextCursor::End);
    Memo1->setTextCursor(caret);
    Memo1->ensureCursorVisible();
}

void TFormError::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

void TFormError::FormShow() {
    // Mark every address in the text as a link, keeping the caret where it was.
    const QTextCursor saved = Memo1->textCursor();
    const QString text = Memo1->toPlainText();
    QRegularExpressionMatchIterator it = urlPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        QString url = m.captured();
        while (!url.isEmpty() && QStringLiteral(".,;:!?)]}'").contains(url.back()))
            url.chop(1);
        QTextCursor link(Memo1->document());
        link.setPosition(int(m.capturedStart()));
        link.setPosition(int(m.capturedStart() + url.size()), QTextCursor::KeepAnchor);
        QTextCharFormat format;
        format.setAnchor(true);
        format.setAnchorHref(url);
        format.setForeground(palette().color(QPalette::Link));
        format.setFontUnderline(true);
        link.mergeCharFormat(format);
    }
    Memo1->setTextCursor(saved);
}

bool TFormError::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        const QPoint at = press->position().toPoint();
        if (press->button() == Qt::LeftButton) {
            const QString href = Memo1->anchorAt(at);
            if (!href.isEmpty())
                linkPressed(Memo1->cursorForPosition(at).position(), href);
        }
    }
    return QDialog::eventFilter(watched, event);   // the press goes on to the text area
}

void TFormError::linkPressed(int position, const QString& href) {
    // The link's whole range becomes the selection; its text is what gets opened.
    const QTextBlock block = Memo1->document()->findBlock(position);
    QTextCursor selection(Memo1->document());
    for (QTextBlock::iterator f = block.begin(); !f.atEnd(); ++f) {
        const QTextFragment fragment = f.fragment();
        if (fragment.charFormat().anchorHref() == href && fragment.position() <= position &&
            position <= fragment.position() + fragment.length()) {
            selection.setPosition(fragment.position());
            selection.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            break;
        }
    }
    if (!selection.hasSelection())
        return;
    Memo1->setTextCursor(selection);
    const QString linkText = selection.selectedText();
    if (!m_busyShown) {
        QApplication::setOverrideCursor(Qt::BusyCursor);
        m_busyShown = true;
    }
    TimerURLclick->start();                  // one second of busy pointer, whether or not the link opens
    (void)m_desktop.openAddress(linkText);   // its result is not examined
}

void TFormError::TimerURLclickTimer() {
    TimerURLclick->stop();
    if (m_busyShown) {
        QApplication::restoreOverrideCursor();
        m_busyShown = false;
    }
}

void TFormError::Copy1Click() {
    if (Memo1->textCursor().hasSelection())
        Memo1->copy();   // nothing selected: the clipboard stays as it was
}

void TFormError::offerTrust(std::function<void()> trust) {
    m_trust = std::move(trust);
    ButtonTrust->show();
    // The reason and the certificate stand at the top: that is what the user has to read.
    QTextCursor caret = Memo1->textCursor();
    caret.movePosition(QTextCursor::Start);
    Memo1->setTextCursor(caret);
    Memo1->verticalScrollBar()->setValue(0);
}

void TFormError::Button1Click() {
    close();
}

TFormError* ShowErrorWindow(const QString& text, platform::Desktop& desktop, QWidget* owner) {
    // Owned by the main window, so it stays in front of it; freed on close.
    auto* window = new TFormError(desktop, owner);
    window->setErrorText(text);
    // Centred on the screen; a window already open there pushes the new one down and to the
    // right, so each failure stays visible.
    const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    QPoint at =
        screen ? screen->availableGeometry().center() - QPoint(window->width() / 2, window->height() / 2) : QPoint();
    QList<QPoint> taken;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != window && qobject_cast<TFormError*>(w) && w->isVisible())
            taken.append(w->pos());
    }
    while (taken.contains(at))
        at += QPoint(kCascadeStep, kCascadeStep);
    window->move(at);
    window->show();
    window->raise();
    return window;
}

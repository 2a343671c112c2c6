/*
 * Shows a small popup driven by three timers: one opens it, one counts down to closing it, and one
 * recolours the link under the pointer. The constructor builds the widgets and starts the timers,
 * so the popup appears by itself once the event loop runs. Mouse events of the child widgets go
 * through eventFilter, which follows the link, swallows them or hands them to the dragging code.
 * The link, the button and the countdown all end in closeEvent, which stops the timers still
 * running and leaves the object alive.
 */
#include "services/ui/NewVer.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "services/UpdateCheck.h"

namespace {

constexpr int kClientWidth = 320;
constexpr int kClientHeight = 68;
constexpr int kScreenMargin = 5;
constexpr int kAnimationMs = 100;

QFont tahoma13() {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(13);
    return font;
}

// The "close" image: a plain cross.
QIcon closeIcon() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 2));
    painter.drawLine(QPointF(4, 4), QPointF(12, 12));
    painter.drawLine(QPointF(12, 4), QPointF(4, 12));
    return QIcon(pixmap);
}

}   // namespace

// The bases are built in order, QWidget first, so the window reference given to FormDragging
// already names a constructed widget: this same object.
TNewVer::TNewVer(const QString& productName, const QString& replyVersion, const QString& replyUrl,
                 const QString& makerHost, const QIcon& appIcon, platform::Desktop& desktop, QWidget* mainWindow,
                 std::function<QPoint()> pointerPosition)
    : QWidget(mainWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      FormDragging(static_cast<QWidget&>(*this)), m_productName(productName), m_replyVersion(replyVersion),
      m_replyUrl(replyUrl), m_makerHost(makerHost), m_desktop(desktop),
      m_pointerPosition(pointerPosition ? std::move(pointerPosition) : [] { return QCursor::pos(); }),
      m_mainWindow(mainWindow) {
    setObjectName(QStringLiteral("NewVer"));
    // show() must not take the keyboard away from the window the user is typing in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    FormCreate(appIcon);
}

QString TNewVer::linkTarget(const QString& replyUrl, const QString& makerHost) {
    // Never an address the maker's site did not announce over HTTPS for its own host.
    return services::isMakerDownloadAddress(replyUrl, makerHost) ? replyUrl : services::makerDownloadPage(makerHost);
}

// Runs once, from the constructor. The timers are started last and fire only from the event loop,
// so their slots find every widget pointer set.
void TNewVer::FormCreate(const QIcon& appIcon) {
    setFixedSize(kClientWidth, kClientHeight);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel1 = new QFrame;
    panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1 = panel1;
    Panel1->setObjectName(QStringLiteral("Panel1"));
    outer->addWidget(Panel1);
    auto* row = new QHBoxLayout(Panel1);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);

    Image1 = new QLabel;
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedSize(60, 60);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(appIcon.pixmap(48, 48));
    row->addWidget(Image1, 0, Qt::AlignLeft | Qt::AlignVCenter);

    Panel2 = new QWidget;
    Panel2->setObjectName(QStringLiteral("Panel2"));
    auto* middle = new QVBoxLayout(Panel2);
    middle->setContentsMargins(0, 4, 0, 0);
    middle->setSpacing(0);
    Label1 = new QLabel(QStringLiteral("UPDATE AVAILABLE"));
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont bold = tahoma13();
    bold.setBold(true);
    Label1->setFont(bold);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Label2 = new QLabel(QStringLiteral("Click to download") + QLatin1Char(' ') + m_productName + QLatin1Char(' ') +
                        m_replyVersion);
    Label2->setObjectName(QStringLiteral("Label2"));
    QFont underlined = tahoma13();
    underlined.setUnderline(true);
    Label2->setFont(underlined);
    Label2->setAlignment(Qt::AlignCenter);
    Label2->setWordWrap(true);
    // The version text comes from outside the program. As plain text, any markup in it is shown as
    // typed instead of being interpreted.
    Label2->setTextFormat(Qt::PlainText);
    Label2->setAutoFillBackground(false);   // transparent: the panel shows through
    Label2->setCursor(Qt::PointingHandCursor);
    middle->addWidget(Label1);
    middle->addWidget(Label2, 1);
    row->addWidget(Panel2, 1);

    Panel3 = new QWidget;
    Panel3->setObjectName(QStringLiteral("Panel3"));
    Panel3->setFixedWidth(22);
    auto* right = new QVBoxLayout(Panel3);
    right->setContentsMargins(0, 0, 0, 0);
    Button1 = new QPushButton;
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setFixedSize(22, 22);
    Button1->setIcon(closeIcon());
    Button1->setFlat(true);
    Button1->setCursor(Qt::PointingHandCursor);
    // A click on the cross leaves the keyboard focus where it was.
    Button1->setFocusPolicy(Qt::NoFocus);
    right->addWidget(Button1);
    right->addStretch(1);
    row->addWidget(Panel3);
    connect(Button1, &QPushButton::clicked, this, &TNewVer::Button1Click);

    // Label2 and Button1 start no drag; Panel2 shows only through gaps and starts none either.
    for (QWidget* w : {Panel1, static_cast<QWidget*>(Image1), static_cast<QWidget*>(Label1), Panel3, Panel2,
                       static_cast<QWidget*>(Label2)})
        w->installEventFilter(this);

    // On a 1920 pixel wide screen at x 0, the left edge is 0 + 1920 - 320 - 5 = 1595 and the top
    // is 5. geometry() is the whole screen, with desktop panels not subtracted. With no screen the
    // position stays as Qt chose it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        move(area.x() + area.width() - kClientWidth - kScreenMargin, area.y() + kScreenMargin);
    }

    TimerStart = new QTimer(this);
    TimerStart->setObjectName(QStringLiteral("TimerStart"));
    TimerStart->setInterval(1);
    TimerClose = new QTimer(this);
    TimerClose->setObjectName(QStringLiteral("TimerClose"));
    TimerClose->setInterval(1000);
    TimerLink = new QTimer(this);
    TimerLink->setObjectName(QStringLiteral("TimerLink"));
    TimerLink->setInterval(100);
    connect(TimerStart, &QTimer::timeout, this, &TNewVer::TimerStartTimer);
    connect(TimerClose, &QTimer::timeout, this, &TNewVer::TimerCloseTimer);
    connect(TimerLink, &QTimer::timeout, this, &TNewVer::TimerLinkTimer);
    TimerStart->start();
    TimerClose->start();
    TimerLink->start();
}

// One animation object is created on first use and serves both directions. Its value, 0.0 to 1.0,
// is the visible share of the width; the window keeps its size and position and only its mask
// changes.
void TNewVer::animate(bool opening) {
    if (!m_animation) {
        m_animation = new QVariantAnimation(this);
        m_animation->setDuration(kAnimationMs);
        connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            // At value 0.5 the strip is 160 wide and starts at (320 - 160) / 2 = 80. It is kept at
            // least 1 wide because Qt takes an empty region as no mask, which would show the whole
            // window.
            const int w = qMax(1, qRound(width() * value.toDouble()));
            setMask(QRegion((width() - w) / 2, 0, w, height()));
        });
    }
    m_animation->stop();
    // Drops the handler of the previous run. Without this, a closing run would also carry out the
    // opening's handler, and an opening after a close would close the popup again. The
    // valueChanged connection stays.
    disconnect(m_animation, &QVariantAnimation::finished, this, nullptr);
    m_animation->setStartValue(opening ? 0.0 : 1.0);
    m_animation->setEndValue(opening ? 1.0 : 0.0);
    if (opening) {
        connect(m_animation, &QVariantAnimation::finished, this, [this] { clearMask(); });
    } else {
        connect(m_animation, &QVariantAnimation::finished, this, [this] {
            // Hide first, then drop the mask: the other way round the full popup would flash up
            // before vanishing.
            close();
            clearMask();
        });
    }
    m_animation->start();
}

void TNewVer::TimerStartTimer() {
    // QTimer repeats by default; stopping it here makes the opening happen once.
    TimerStart->stop();
    // The mask is set before show(), so the first thing visible is a one pixel line at x 160 and
    // not the full popup.
    setMask(QRegion(width() / 2, 0, 1, height()));
    show();
    animate(true);
    if (m_mainWindow && m_mainWindow->isVisible())
        m_mainWindow->activateWindow();   // the popup never keeps the keyboard focus
}

void TNewVer::TimerCloseTimer() {
    // The count starts at 11 and falls once a second, so the eleventh tick brings it to 0 and goes
    // on to the closing animation.
    if (--m_closeCountdown > 0)
        return;
    // Stopped before the animation, so that no later tick restarts it.
    TimerClose->stop();
    animate(false);
}

// Polls the pointer ten times a second, so the colour does not depend on enter and leave events.
// The screen position is mapped into Label2's own coordinates before the comparison with its
// rectangle.
void TNewVer::TimerLinkTimer() {
    const bool pointed = Label2->rect().contains(Label2->mapFromGlobal(m_pointerPosition()));
    // Colours from the window's own palette: Label2's carries the last choice.
    QPalette palette = Label2->palette();
    palette.setColor(QPalette::WindowText, this->palette().color(pointed ? QPalette::Highlight : QPalette::WindowText));
    Label2->setPalette(palette);
}

// Closes at once, without the animation, whether or not the address could be opened.
void TNewVer::Label2Click() {
    (void)m_desktop.openAddress(linkTarget(m_replyUrl, m_makerHost));   // errors are ignored
    close();
}

void TNewVer::Button1Click() {
    close();
}

void TNewVer::showEvent(QShowEvent* event) {
    // FormShow: Qt::Tool already keeps the popup off the taskbar.
    QWidget::showEvent(event);
}

void TNewVer::closeEvent(QCloseEvent* event) {
    // FormClose: only hidden; the main window frees the popup when the program ends. A
    // hidden popup has nothing left to count down or colour.
    TimerClose->stop();
    TimerLink->stop();
    event->accept();
}

// Sorts the children's mouse events by widget: Label2 acts as a link, Panel2 ignores them, and the
// others drag the window. Other event types take the normal path. Returning true ends the
// delivery, so the same press or move does not go on to the parent widgets and get handled twice.
bool TNewVer::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (watched == Label2) {
        // The click counts on release, and only inside the label, so the user can still back out
        // by moving off it before letting go.
        if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton &&
            Label2->rect().contains(mouse->position().toPoint()))
            Label2Click();
        return true;
    }
    if (watched == Panel2)
        return true;
    // The drag code reads only global positions, so it does not matter which child received the
    // event.
    if (type == QEvent::MouseButtonPress)
        FormMouseDown(mouse);
    else if (type == QEvent::MouseMove)
        FormMouseMove(mouse);
    else
        FormMouseUp(mouse);
    return true;
}

// Panel1 fills the window without margins and its events are filtered, so this and the next two
// handlers serve only events delivered to the window itself.
void TNewVer::mousePressEvent(QMouseEvent* event) {
    FormMouseDown(event);
}

void TNewVer::mouseMoveEvent(QMouseEvent* event) {
    FormMouseMove(event);
}

void TNewVer::mouseReleaseEvent(QMouseEvent* event) {
    FormMouseUp(event);
}

/*
 * Draws an About dialog whose controls sit on a panel in front of an animated background. The
 * constructor creates the widgets in buildControls, then FormCreate fills them in and starts the
 * rain. From there tmTimer drives the animation: each tick lets m_rain paint cells into
 * m_outCanvas through a CanvasSurface, and paintEvent copies the changed parts to the window.
 * Events of the child widgets pass through eventFilter, which turns them into link clicks, drags,
 * closing, or the slide that uncovers a second picture. Closing stops both timers before the
 * dialog deletes itself.
 */
#include "services/ui/AboutBox.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include "platform/MakerSite.h"

// The pictures are compiled into this static library; reference them so they are linked.
static void initAboutResources() {
    // The function-local static runs the registration once, however many boxes are opened.
    // Q_INIT_RESOURCE declares a function of its own and must be used outside any namespace, so
    // this helper has to stay at global scope.
    static const bool done = [] {
        Q_INIT_RESOURCE(about);
        return true;
    }();
    (void)done;
}

namespace {

constexpr int kClientWidth = 446;
constexpr int kClientHeight = 374;
constexpr int kRainIntervalMs = 50;
constexpr int kEggIntervalMs = 5;
constexpr int kEggStepPx = 5;
constexpr qint64 kPopupReopenMs = 100;   // a click this soon after the menu closed was the closing click

const QString kLogoPicture = QStringLiteral(":/about/zelmark-logo-big-ai-black.svg");
const QString kEggPicture = QStringLiteral(":/about/cat.svg");
const QString kArrowPicture = QStringLiteral(":/about/arrow.svg");

template <typename T>
T* named(T* object, const char* name) {
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

QFont tahoma(int pixelSize) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(pixelSize);
    return font;
}

// An SVG of ours at its design size in logical pixels, stretched over it and sharp at the
// given device pixel ratio (rendered by Qt's SVG image plugin, as the window's icons are).
QPixmap renderPicture(const QString& resource, const QSize& size, qreal dpr) {
    // The scaled size is set before reading so that the plugin rasterises the SVG at the final
    // pixel count instead of enlarging a small image. A size of 344 x 105 at a ratio of 1.25 is
    // read as 430 x 131, since QSize rounds each side.
    QImageReader reader(resource);
    reader.setScaledSize(size * dpr);
    QImage image = reader.read();
    if (image.isNull()) {   // no SVG plugin: an empty picture of the right size
        image = QImage(size * dpr, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    image.setDevicePixelRatio(dpr);
    return QPixmap::fromImage(image);
}

// Paints rain cells on the window's surface and collects the rectangles it touched.
class CanvasSurface : public about::RainSurface {
public:
    // The painter stays open on the canvas for as long as this object lives, so the image must
    // outlive it and must not be replaced meanwhile. Coordinates are logical pixels, because the
    // canvas carries its device pixel ratio.
    CanvasSurface(QImage& canvas, int cellWidth, int cellHeight)
        : m_painter(&canvas), m_cellWidth(cellWidth), m_cellHeight(cellHeight) {
        m_painter.setFont(tahoma(12));
    }
    void eraseCell(int x, int y) override {
        const QRect cell(x, y, m_cellWidth, m_cellHeight);
        m_painter.fillRect(cell, Qt::black);
        m_touched += cell;
    }
    void drawCell(int x, int y, QChar ch, const about::RainColor& color) override {
        const QRect cell(x, y, m_cellWidth, m_cellHeight);
        m_painter.fillRect(cell, Qt::black);   // opaque on the black brush
        m_painter.setPen(QColor(color.red, color.green, color.blue));
        m_painter.drawText(cell, Qt::AlignCenter, QString(ch));
        m_touched += cell;
    }
    const QRegion& touched() const { return m_touched; }

private:
    QPainter m_painter;
    int m_cellWidth;
    int m_cellHeight;
    QRegion m_touched;
};

}   // namespace

void about::execMenu(QMenu* menu, const QPoint& at) {
    menu->exec(at);
}

void about::showCriticalBox(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, owner);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

qint64 about::steadyMs() {
    // The clock starts on the first call, which returns about 0, and is shared by later calls.
    // Only differences between two readings mean anything.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

QString about::programFolder() {
    return QCoreApplication::applicationDirPath();
}

// m_setup is declared before m_rain in the class and is therefore initialised first; the random
// source must be read from it, since the setup parameter has already been moved from.
TAboutBox::TAboutBox(const platform::TAppIdentity& identity, platform::Desktop& desktop, QWidget* parent,
                     AboutBoxSetup setup)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FormDragging(static_cast<QWidget&>(*this)), m_identity(identity), m_desktop(desktop), m_setup(std::move(setup)),
      m_rain(m_setup.random) {
    initAboutResources();
    setObjectName(QStringLiteral("AboutBox"));
    // Requires the box to be created with new: Qt deletes it once it has closed.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_OpaquePaintEvent);   // the paint handler covers every pixel

    // The size is fixed before FormCreate, because StartRain sizes the canvas and the grid from
    // it.
    setFixedSize(kClientWidth, kClientHeight);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);
    setFont(tahoma(11));
    buildControls();
    FormCreate();
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

TAboutBox::~TAboutBox() = default;

void TAboutBox::buildControls() {
    // PanelEgg first: it lies beneath Panel1.
    PanelEgg = named(new QFrame(this), "PanelEgg");
    PanelEgg->setGeometry(0, 0, 324, 220);
    PanelEgg->setFrameShape(QFrame::NoFrame);
    PanelEgg->setAutoFillBackground(true);
    PanelEgg->setAttribute(Qt::WA_NoMousePropagation);   // its margins start no drag
    // An explicit hide keeps the panel out of sight when the dialog is shown, and makes isHidden
    // true, which StepRain tests.
    PanelEgg->hide();
    ImageEgg = named(new QLabel(PanelEgg), "ImageEgg");
    ImageEgg->setGeometry(2, 3, 320, 214);
    ImageEgg->setScaledContents(true);

    Panel1 = named(new QFrame(this), "Panel1");
    Panel1->setGeometry(48, 42, 350, 291);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setAutoFillBackground(true);
    QPalette dark = Panel1->palette();
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Button, QColor(0x26, 0x26, 0x26));
    dark.setColor(QPalette::ButtonText, Qt::white);
    dark.setColor(QPalette::Light, QColor(0x60, 0x60, 0x60));
    dark.setColor(QPalette::Dark, QColor(0x10, 0x10, 0x10));
    Panel1->setPalette(dark);
    Panel1->setFont(tahoma(11));
    PanelEgg->setPalette(dark);

    Image2 = named(new QLabel(Panel1), "Image2");
    Image2->setGeometry(3, 1, 344, 105);
    Image2->setScaledContents(true);

    // The frame is one pixel larger than Image1 on each side: 34 x 34 at (9, 122) around 32 x 32
    // at (10, 123). Created first, it stays beneath the picture.
    Bevel1 = named(new QFrame(Panel1), "Bevel1");
    Bevel1->setGeometry(9, 122, 34, 34);
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Bevel1->setAttribute(Qt::WA_NoMousePropagation);
    Image1 = named(new QLabel(Panel1), "Image1");
    Image1->setGeometry(10, 123, 32, 32);
    Image1->setAlignment(Qt::AlignCenter);

    Label2 = named(new QLabel(Panel1), "Label2");
    Label2->setGeometry(49, 122, 290, 40);
    Label2->setWordWrap(true);
    Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label2->setFont(tahoma(16));

    BitBtn1 = named(new QPushButton(Panel1), "BitBtn1");
    BitBtn1->setGeometry(49, 224, 122, 33);
    BitBtn1->setFont(tahoma(16));
    BitBtn2 = named(new QPushButton(Panel1), "BitBtn2");
    BitBtn2->setGeometry(177, 224, 122, 33);
    BitBtn2->setFont(tahoma(16));
    BitBtn2->setLayoutDirection(Qt::RightToLeft);   // the arrow at the caption's right
    BitBtn2->setIconSize(QSize(12, 12));

    Label5 = named(new QLabel(Panel1), "Label5");
    Label5->setGeometry(1, 268, 348, 22);
    Label5->setAlignment(Qt::AlignCenter);
    QFont linkFont(QStringLiteral("MS Sans Serif"));
    linkFont.setPixelSize(11);
    linkFont.setUnderline(true);
    Label5->setFont(linkFont);
    QPalette lime = Label5->palette();
    lime.setColor(QPalette::WindowText, QColor(0x00, 0xFF, 0x00));
    Label5->setPalette(lime);
    Label5->setCursor(Qt::PointingHandCursor);

    tmTimer = named(new QTimer(this), "tmTimer");
    TimerEgg = named(new QTimer(this), "TimerEgg");
    TimerEgg->setInterval(kEggIntervalMs);
    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    Credits1 = named(PopupMenu1->addAction(QString()), "Credits1");
    Howtouninstall1 = named(PopupMenu1->addAction(QString()), "Howtouninstall1");
    LicensePrivacyPolicy1 = named(PopupMenu1->addAction(QString()), "LicensePrivacyPolicy1");

    connect(tmTimer, &QTimer::timeout, this, &TAboutBox::tmTimerTimer);
    connect(TimerEgg, &QTimer::timeout, this, &TAboutBox::TimerEggTimer);
    connect(BitBtn1, &QPushButton::clicked, this, &TAboutBox::BitBtn1Click);
    // On press, so that the press which closes the open menu (Qt hands it on to the button)
    // falls within PopupBelowButton's reopen guard.
    connect(BitBtn2, &QPushButton::pressed, this, &TAboutBox::BitBtn2Click);
    connect(Credits1, &QAction::triggered, this, &TAboutBox::Credits1Click);
    connect(Howtouninstall1, &QAction::triggered, this, &TAboutBox::Howtouninstall1Click);
    connect(LicensePrivacyPolicy1, &QAction::triggered, this, &TAboutBox::LicensePrivacyPolicy1Click);

    for (QWidget* w : {static_cast<QWidget*>(Panel1), static_cast<QWidget*>(Image1), static_cast<QWidget*>(Image2),
                       static_cast<QWidget*>(Label2), static_cast<QWidget*>(ImageEgg), static_cast<QWidget*>(Label5),
                       static_cast<QWidget*>(BitBtn1), static_cast<QWidget*>(BitBtn2)})
        w->installEventFilter(this);
}

void TAboutBox::FormCreate() {
    m_rain.setPool(QStringLiteral("zel"));
    StartRain();
    setWindowTitle(QStringLiteral("About ") + m_identity.ProductName);
    Image1->setPixmap(QApplication::windowIcon().pixmap(QSize(32, 32), devicePixelRatioF()));
    Label2->setText(m_identity.ProductName + QLatin1Char(' ') + m_identity.AppVersion);
    BitBtn1->setText(QStringLiteral("OK"));
    BitBtn2->setText(QStringLiteral("Info"));
    BitBtn2->setIcon(renderPicture(kArrowPicture, QSize(12, 12), devicePixelRatioF()));
    const QString home = platform::makerAddress(QStringLiteral("/"));
    Label5->setText(QUrl(home).host());
    Label5->setToolTip(home);
    Credits1->setText(QStringLiteral("Acknowledgements..."));
    Howtouninstall1->setText(QStringLiteral("How to uninstall..."));
    LicensePrivacyPolicy1->setText(QStringLiteral("License..."));
    HighDPIImageYukle();
    // Centred, the picture lies wholly behind Panel1: 324 x 220 in 446 x 374 lands at (61, 77) and
    // ends at (385, 297), inside the panel's span from (48, 42) to (398, 333).
    PanelEgg->move((width() - PanelEgg->width()) / 2, (height() - PanelEgg->height()) / 2);
}

void TAboutBox::HighDPIImageYukle() {
    const qreal dpr = devicePixelRatioF();
    Image2->clear();
    Image2->setPixmap(renderPicture(kLogoPicture, QSize(344, 105), dpr));
    ImageEgg->clear();
    ImageEgg->setPixmap(renderPicture(kEggPicture, QSize(320, 214), dpr));
}

void TAboutBox::FormAfterMonitorDpiChanged() {
    HighDPIImageYukle();
    const qreal dpr = devicePixelRatioF();
    Image1->setPixmap(QApplication::windowIcon().pixmap(QSize(32, 32), dpr));
    BitBtn2->setIcon(renderPicture(kArrowPicture, QSize(12, 12), dpr));
    if (!qFuzzyCompare(m_outCanvas.devicePixelRatio(), dpr))
        ClearRain();   // the surface at the new pixel density
}

// ---- Rain ----

void TAboutBox::StartRain() {
    // The grid comes from the outer size at creation. Where the platform adds the frame only
    // once the window is shown, that is still the client size.
    m_bitmapWidth = frameGeometry().width();
    m_bitmapHeight = frameGeometry().height();
    // The canvas holds physical pixels, 669 x 561 at a ratio of 1.5, while the grid passed to
    // m_rain is in logical ones. Setting the ratio on the image lets the painter convert between
    // them.
    m_outCanvas = QImage(size() * devicePixelRatioF(), QImage::Format_RGB32);
    m_outCanvas.setDevicePixelRatio(devicePixelRatioF());
    m_outCanvas.fill(Qt::black);
    m_rain.StartRain(m_bitmapWidth, m_bitmapHeight);
    tmTimer->setInterval(kRainIntervalMs);
    tmTimer->start();
}

void TAboutBox::ClearRain() {
    m_outCanvas = QImage(size() * devicePixelRatioF(), QImage::Format_RGB32);
    m_outCanvas.setDevicePixelRatio(devicePixelRatioF());
    m_outCanvas.fill(Qt::black);
    m_rain.ClearRain();
    update();
}

void TAboutBox::StepRain() {
    if (m_outCanvas.isNull())
        return;
    QRegion touched;
    {
        // The inner block ends the surface's painter before anything else uses the canvas. The
        // touched region is copied out because it dies with the surface.
        CanvasSurface surface(m_outCanvas, m_rain.charWidth(), m_rain.charHeight());
        m_rain.StepRain(surface);
        touched = surface.touched();
    }
    // The panels cover the rain: repaint only what shows around them, so they are not redrawn.
    for (const QWidget* panel : {static_cast<const QWidget*>(Panel1), static_cast<const QWidget*>(PanelEgg)})
        if (!panel->isHidden())
            touched -= panel->geometry();
    if (!touched.isEmpty())
        update(touched);
}

void TAboutBox::tmTimerTimer() {
    StepRain();
}

void TAboutBox::paintEvent(QPaintEvent* event) {
    // WA_OpaquePaintEvent means Qt clears nothing beforehand, so each path here must fill the
    // whole area, even without a canvas.
    QPainter painter(this);
    const QRect area = event->rect();
    if (m_outCanvas.isNull()) {
        painter.fillRect(area, Qt::black);
        return;
    }
    // The target is in logical pixels, the source in the image's own. At a ratio of 1.5 an area of
    // 40 x 40 at (10, 20) is taken from 60 x 60 at (15, 30).
    const qreal dpr = m_outCanvas.devicePixelRatio();
    painter.fillRect(area, Qt::black);   // beyond the surface, if any
    painter.drawImage(QRectF(area), m_outCanvas,
                      QRectF(area.x() * dpr, area.y() * dpr, area.width() * dpr, area.height() * dpr));
}

void TAboutBox::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The canvas is replaced only on a real mismatch, so a resize event that comes with the first
    // showing leaves the rain alone when the size already fits.
    if (size() * devicePixelRatioF() != m_outCanvas.size())
        ClearRain();
}

// ---- Hidden picture ----

void TAboutBox::Image1DblClick() {
    // A second double click during the slide changes nothing. Otherwise the picture is made
    // visible behind Panel1 first, then the timer starts to slide the panel off it.
    if (TimerEgg->isActive())
        return;
    PanelEgg->show();
    TimerEgg->start();
}

// Panel1 starts at x = 48 and passes the width of 446 on the 80th tick, at 48 + 80 * 5 = 448,
// where the timer stops. The panel is then out of view but not hidden.
void TAboutBox::TimerEggTimer() {
    Panel1->move(Panel1->x() + kEggStepPx, Panel1->y());
    if (Panel1->x() > width())
        TimerEgg->stop();
}

void TAboutBox::ImageEggDblClick() {
    if (TimerEgg->isActive())
        return;
    PanelEgg->hide();
    // Gives (446 - 350) / 2 = 48, the x set in buildControls. The slide never changes y.
    Panel1->move((width() - Panel1->width()) / 2, Panel1->y());
}

// ---- Buttons, menu, links ----

void TAboutBox::PopupBelowButton(QPushButton* button, QMenu* menu) {
    // With the menu closed at 5000 ms, a press at 5004 is swallowed; clearing the memory lets the
    // next one open the menu even at 5050. A press at 5100 or later opens it as usual.
    if (button == m_lastPopupButton && menu == m_lastPopupMenu &&
        m_setup.tickCount() - m_lastPopupClosedMs < kPopupReopenMs) {
        m_lastPopupButton = nullptr;   // the click that closed this menu: forget it, don't reopen
        m_lastPopupMenu = nullptr;
        return;
    }
    // The menu may run a nested event loop in which the box is deleted. The QPointer turns null
    // then, and no member may be touched after that.
    const QPointer<TAboutBox> alive(this);
    m_setup.showMenu(menu, button->mapToGlobal(QPoint(0, button->height())));
    if (!alive)
        return;
    button->setDown(false);   // the release went to the menu
    m_lastPopupClosedMs = m_setup.tickCount();
    m_lastPopupButton = button;
    m_lastPopupMenu = menu;
}

void TAboutBox::BitBtn1Click() {
    close();
}

void TAboutBox::BitBtn2Click() {
    PopupBelowButton(BitBtn2, PopupMenu1);
}

// The result becomes eventFilter's: true swallows Escape, false lets keys such as Space reach the
// button. Escape with the focus elsewhere is handled by QDialog, which goes through done.
bool TAboutBox::BitBtnKeyDown(QKeyEvent* event) {
    if (event->key() != Qt::Key_Escape)
        return false;
    close();
    return true;
}

void TAboutBox::Label5Click() {
    (void)m_desktop.openAddress(platform::makerAddress(QStringLiteral("/")));   // failures ignored
}

void TAboutBox::Credits1Click() {
    (void)m_desktop.openAddress(platform::makerAddress(QStringLiteral("/blog/credits-and-acknowledgements/")));
}

void TAboutBox::Howtouninstall1Click() {
    (void)m_desktop.openAddress(platform::makerAddress(QStringLiteral("/blog/how-to-uninstall-zelmark-software/")));
}

void TAboutBox::LicensePrivacyPolicy1Click() {
    // Beside the program first (a build tree, an unpacked copy); an installed program keeps
    // its data in the shared data folder instead, as the file system layout requires.
    const QDir folder(m_setup.programFolder);
    const QString beside = folder.absoluteFilePath(QStringLiteral("license.txt"));
    const QString installed =
        QDir::cleanPath(folder.absoluteFilePath(QStringLiteral(QUARVEL_DATA_FROM_PROGRAM "/license.txt")));
    for (const QString& path : {beside, installed}) {
        // isFile also rejects a folder of that name. The first match ends the search whether or
        // not it could be opened, so the error box appears only when neither path is a file.
        if (QFileInfo(path).isFile()) {
            (void)m_desktop.openFile(path);   // the desktop's text viewer; failures ignored
            return;
        }
    }
    m_setup.showErrorBox(this, QStringLiteral("License"), QStringLiteral("File not found!"));
}

// ---- Window events ----

void TAboutBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The native window may not exist before the first showing, so the connection waits until
    // here. The flag keeps a later showing from connecting again, which would render the pictures
    // twice per change.
    if (!m_dpiHooked && windowHandle()) {
        m_dpiHooked = true;
        connect(windowHandle(), &QWindow::screenChanged, this, [this] { FormAfterMonitorDpiChanged(); });
    }
}

void TAboutBox::closeEvent(QCloseEvent* event) {
    FormClose();
    QDialog::closeEvent(event);
}

// Escape outside the buttons arrives here through QDialog::reject without a close event, so the
// timers are stopped here as well.
void TAboutBox::done(int result) {
    FormClose();
    QDialog::done(result);
}

void TAboutBox::FormClose() {
    tmTimer->stop();
    TimerEgg->stop();
}

bool TAboutBox::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
            if (watched == BitBtn1 || watched == BitBtn2)
                return BitBtnKeyDown(static_cast<QKeyEvent*>(event));
            return false;
        case QEvent::MouseButtonDblClick:
            if (watched == Image1) {
                Image1DblClick();
                return true;
            }
            if (watched == ImageEgg) {
                ImageEggDblClick();
                return true;
            }
            return false;
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (watched == Label5) {   // a link, not a handle for dragging
                // The release counts as a click only if it is the left button and still within the
                // label, so dragging off the link cancels it.
                if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton &&
                    Label5->rect().contains(mouse->position().toPoint()))
                    Label5Click();
                return true;
            }
            // These serve as handles for moving the window. The events are used up here, because
            // one that a label leaves unhandled would travel to Panel1 and enter this filter
            // again.
            if (watched == Panel1 || watched == Image1 || watched == Image2 || watched == Label2 ||
                watched == ImageEgg) {
                if (event->type() == QEvent::MouseButtonPress)
                    FormMouseDown(mouse);
                else if (event->type() == QEvent::MouseMove)
                    FormMouseMove(mouse);
                else
                    FormMouseUp(mouse);
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

void TAboutBox::mousePressEvent(QMouseEvent* event) {
    FormMouseDown(event);
}

void TAboutBox::mouseMoveEvent(QMouseEvent* event) {
    FormMouseMove(event);
}

void TAboutBox::mouseReleaseEvent(QMouseEvent* event) {
    FormMouseUp(event);
}

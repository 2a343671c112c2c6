#pragma once
// The modal About window: the product line over a rain of green letters, an "Info" menu of
// the maker's pages and the license, and a hidden picture behind the central panel. It frees
// itself when it closes.

#include "services/ui/FormDragging.h"

#include <QDialog>
#include <QImage>
#include <functional>

#include "platform/AppIdentity.h"
#include "platform/Desktop.h"
#include "services/ui/Rain.h"

class QAction;
class QFrame;
class QKeyEvent;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;

// The box's real actions outside itself: the defaults of AboutBoxSetup.
namespace about {
void execMenu(QMenu* menu, const QPoint& at);
void showCriticalBox(QWidget* owner, const QString& caption, const QString& text);
qint64 steadyMs();
QString programFolder();
}   // namespace about

// What the box takes from outside besides the desktop; the defaults are the real ones.
struct AboutBoxSetup {
    about::RandomSource random = about::systemRandom();
    std::function<void(QMenu*, const QPoint&)> showMenu = about::execMenu;   // returns when the menu has closed
    // A box with one OK button, owned by the About box.
    std::function<void(QWidget* owner, const QString& caption, const QString& text)> showErrorBox =
        about::showCriticalBox;
    std::function<qint64()> tickCount = about::steadyMs;   // milliseconds, monotonic
    // Where "license.txt" is looked for, then in the installed data folder.
    QString programFolder = about::programFolder();
};

class TAboutBox : public QDialog, public FormDragging {
    Q_OBJECT

public:
    // Pages and the license open through `desktop`, which outlives the box.
    TAboutBox(const platform::TAppIdentity& identity, platform::Desktop& desktop, QWidget* parent = nullptr,
              AboutBoxSetup setup = {});
    ~TAboutBox() override;

    QFrame* Panel1 = nullptr;
    QLabel* Image2 = nullptr;
    QFrame* Bevel1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QLabel* Label5 = nullptr;
    QFrame* PanelEgg = nullptr;
    QLabel* ImageEgg = nullptr;
    QTimer* tmTimer = nullptr;
    QTimer* TimerEgg = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* Credits1 = nullptr;
    QAction* Howtouninstall1 = nullptr;
    QAction* LicensePrivacyPolicy1 = nullptr;

    const about::TRain& rain() const { return m_rain; }
    about::TRain& rain() { return m_rain; }   // tests place drops by hand
    const QImage& outCanvas() const { return m_outCanvas; }

    // Shows the menu under the button; a click that closed the same menu moments ago does
    // not reopen it.
    void PopupBelowButton(QPushButton* button, QMenu* menu);

public slots:
    void tmTimerTimer();
    void TimerEggTimer();
    void Image1DblClick();
    void ImageEggDblClick();
    void BitBtn1Click();
    void BitBtn2Click();
    void Label5Click();
    void Credits1Click();
    void Howtouninstall1Click();
    void LicensePrivacyPolicy1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void done(int result) override;   // every way of closing passes here
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void buildControls();
    void FormCreate();
    void FormAfterMonitorDpiChanged();
    void FormClose();                       // stops both timers; the window frees itself
    bool BitBtnKeyDown(QKeyEvent* event);   // BitBtn1KeyDown and BitBtn2KeyDown alike
    // Rain: the window side; the arithmetic lives in about::TRain
    void StartRain();
    void ClearRain();
    void StepRain();
    void HighDPIImageYukle();   // renders the logo and the hidden picture for the current DPI

    platform::TAppIdentity m_identity;
    platform::Desktop& m_desktop;
    const AboutBoxSetup m_setup;
    about::TRain m_rain;
    QImage m_outCanvas;   // the rain's surface; the paint handler shows it around the panels
    int m_bitmapWidth = 0;
    int m_bitmapHeight = 0;
    bool m_dpiHooked = false;
    // PopupBelowButton's memory of the last menu shown
    QPushButton* m_lastPopupButton = nullptr;
    QMenu* m_lastPopupMenu = nullptr;
    qint64 m_lastPopupClosedMs = 0;
};

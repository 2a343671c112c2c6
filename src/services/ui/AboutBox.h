#pragma once
// The modal About window: the product line over a rain of green letters, an "Info" menu of
// the maker's pages and the license, and a hidden picture behind the central panel. It frees
// itself when it closes.

#include "services/ui/FormDragging.h"

#include <QDialog>
#include <QImage>
#include <functional>

#include "platform/AppIdentity.h"
#include "services/ui/Rain.h"

class QAction;
class QFrame;
class QKeyEvent;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;

class TAboutBox : public QDialog, public FormDragging {
    Q_OBJECT

public:
    explicit TAboutBox(const platform::TAppIdentity& identity, QWidget* parent = nullptr,
                       about::RandomSource random = about::systemRandom());
    ~TAboutBox() override;


    // Hooks with the desktop's actions as defaults; tests replace them to see what would happen.
    std::function<bool(const QString&)> openAddress;  // a web page, failures ignored
    std::function<bool(const QString&)> openFile;     // a local file in its default viewer
    std::function<void(const QString& caption, const QString& text)> showErrorBox;
    std::function<void(QMenu*, const QPoint&)> showMenu;  // returns when the menu has closed
    std::function<qint64()> tickCount;                    // milliseconds, monotonic
    QString programFolder;  // where "license.txt" is looked for, then in the installed data folder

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
    about::TRain& rain() { return m_rain; }  // tests place drops by hand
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
    void done(int result) override;  // every way of closing passes here
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void buildControls();
    void FormCreate();
    void FormAfterMonitorDpiChanged();
    void FormClose();  // stops both timers; the window frees itself
    bool BitBtnKeyDown(QKeyEvent* event);  // BitBtn1KeyDown and BitBtn2KeyDown alike
    // Rain: the window side; the arithmetic lives in about::TRain
    void StartRain();
    void ClearRain();
    void StepRain();
    void HighDPIImageYukle();  // renders the logo and the hidden picture for the current DPI

    platform::TAppIdentity m_identity;
    about::TRain m_rain;
    QImage m_outCanvas;  // the rain's surface; the paint handler shows it around the panels
    int m_bitmapWidth = 0;
    int m_bitmapHeight = 0;
    bool m_dpiHooked = false;
    // PopupBelowButton's memory of the last menu shown
    QPushButton* m_lastPopupButton = nullptr;
    QMenu* m_lastPopupMenu = nullptr;
    qint64 m_lastPopupClosedMs = 0;
};

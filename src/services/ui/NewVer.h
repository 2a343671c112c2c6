#pragma once
// The "UPDATE AVAILABLE" popup: a small frameless window in the top-right corner of the
// primary screen that offers the download and closes by itself after about eleven
// seconds. Closing only hides it; its owner frees it at the end of the program.

#include "platform/Desktop.h"
#include "services/ui/FormDragging.h"

#include <QIcon>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;
class QVariantAnimation;

class TNewVer : public QWidget, public FormDragging {
    Q_OBJECT

public:
    // mainWindow owns the popup and gets the keyboard focus back when it opens; the link
    // opens through `desktop`, which outlives the popup. `pointerPosition` gives the
    // pointer's place on the screen; empty: the real pointer's.
    TNewVer(const QString& productName, const QString& replyVersion, const QString& replyUrl, const QString& makerHost,
            const QIcon& appIcon, platform::Desktop& desktop, QWidget* mainWindow,
            std::function<QPoint()> pointerPosition = {});

    // Where a click on the link goes: the announced address when it is https on the
    // maker's own host, else the maker's own site over HTTPS.
    static QString linkTarget(const QString& replyUrl, const QString& makerHost);

    QWidget* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QWidget* Panel2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QWidget* Panel3 = nullptr;
    QPushButton* Button1 = nullptr;
    QTimer* TimerStart = nullptr;
    QTimer* TimerClose = nullptr;
    QTimer* TimerLink = nullptr;

public slots:
    void TimerStartTimer();
    void TimerCloseTimer();
    void TimerLinkTimer();
    void Label2Click();
    void Button1Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void FormCreate(const QIcon& appIcon);
    // Opens from (or closes to) the vertical centre line over 100 ms.
    void animate(bool opening);

    QString m_productName;
    QString m_replyVersion;
    QString m_replyUrl;
    QString m_makerHost;
    platform::Desktop& m_desktop;
    std::function<QPoint()> m_pointerPosition;
    QWidget* m_mainWindow = nullptr;
    QVariantAnimation* m_animation = nullptr;
    int m_closeCountdown = 11;   // ticks of TimerClose until the popup closes by itself
};

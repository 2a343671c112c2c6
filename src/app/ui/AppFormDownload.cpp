// The download run (Button2) and the destination folder choice (Button3).
#include "app/ui/AppForm.h"

#include "download/DownloadRun.h"
#include "download/Reconnect.h"
#include "download/MessageFileNaming.h"
#include "download/ProgressText.h"
#include "download/ui/DownloadDialogs.h"
#include "platform/Error.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QProgressBar>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <algorithm>
#include <new>

namespace {

// The run's user side in this window.
class WindowDownloadUi : public download::DownloadUi {
public:
    WindowDownloadUi(TAppForm& form, platform::Desktop& desktop, const download::DownloadResult& result,
                     const bool& stopRequested)
        : m_form(form), m_desktop(desktop), m_result(result), m_stopRequested(stopRequested) {
        m_clock.start();
    }
    void setStatusText(const QString& text) override { m_form.setStatusText(text); }
    void showMessageBox(const QString& text, const QString& caption, download::BoxIcon icon) override {
        // A message cut off by the user's stop is the stop, not an error: it is counted as
        // not downloaded and shows in the closing box.
        if (m_stopRequested && icon == download::BoxIcon::Error)
            return;
        download::ui::showDownloadBox(&m_form, text, caption, icon);
    }
    void showClosingBox(const QString& text, const QString& caption, download::BoxIcon icon,
                        const QString& details) override {
        showClosing(text, caption, icon, details);
    }
    // The closing box, with what was already there and a way to the files.
    void showClosing(const QString& text, const QString& caption, download::BoxIcon icon, const QString& details) {
        QString lines = text;
        if (m_result.skipped > 0)
            lines += QStringLiteral("\rAlready there: ") + QString::number(m_result.skipped);
        const QString folder = m_form.Edit4->text();
        download::ui::showDownloadBox(&m_form, lines, caption, icon, details, [this, folder] {
            (void)m_desktop.openFile(folder);   // the desktop's file manager; a failure shows nothing
        });
    }
    void pump() override { TAppForm::pumpEvents(); }
    bool waitToReconnect(std::chrono::milliseconds wait) override { return m_form.waitBeforeReconnect(wait); }
    void setBusy(bool busy) override {
        // Off during the run, so a second run cannot start; afterwards on again only while
        // the window still shows a connection (a Disconnect during the run keeps it off).
        m_form.Button2->setEnabled(!busy && m_form.Button1->text() != QLatin1String("Connect"));
        m_form.setBusy(busy);
        if (!busy) {
            m_form.ProgressBar1->reset();   // gone at the end, however the run ended
            m_form.ProgressBar1->hide();
        }
    }
    void showProgress(const download::DownloadProgress& progress) override {
        QProgressBar* bar = m_form.ProgressBar1;
        const double seconds = double(m_clock.elapsed()) / 1000.0;
        // By bytes within and across messages; the bar shows a share, the text the figures.
        const download::ProgressFigures figures = download::progressFigures(progress, seconds);
        bar->setRange(0, 1000);
        bar->setValue(int(figures.share * 1000));
        bar->setFormat(download::progressText(progress, seconds));
        bar->show();
    }

private:
    TAppForm& m_form;
    platform::Desktop& m_desktop;
    const download::DownloadResult& m_result;
    const bool& m_stopRequested;
    QElapsedTimer m_clock;
};

// Before the client is hooked up the run sees no connection.
class NoConnection : public download::MessageSource {
public:
    bool connected() const override { return false; }
    std::optional<int> select(const QString&) override { throw platform::Error(QStringLiteral("Not connected.")); }
    int messageCount() const override { return 0; }
    std::optional<QByteArray> fetchMessage(int) override { throw platform::Error(QStringLiteral("Not connected.")); }
};

}   // namespace

void TAppForm::Button2Click() {
    download::DownloadInputs inputs;
    inputs.destination = [this] { return Edit4->text(); };
    // The list may change while the run pumps events (a Disconnect empties it): every row
    // access looks the row up again.
    inputs.rowCount = [this] { return qint64(ListView1->topLevelItemCount()); };
    inputs.rowCaption = [this](qint64 row) {
        const QTreeWidgetItem* item = ListView1->topLevelItem(int(row));
        return item ? item->text(0) : QString();
    };
    inputs.rowTicked = [this](qint64 row) {
        const QTreeWidgetItem* item = ListView1->topLevelItem(int(row));
        return item && item->checkState(0) == Qt::Checked;
    };
    inputs.rowMessageCount = [this](qint64 row) {
        const QTreeWidgetItem* item = ListView1->topLevelItem(int(row));
        return item ? item->text(1).toLongLong() : 0;
    };
    inputs.rangeOn = [this] { return AdvancedOptions1->isChecked(); };
    inputs.rangeStart = [this] { return qint64(SpinEditStart->value()); };
    inputs.rangeStop = [this] { return qint64(SpinEditStop->value()); };
    inputs.style = [this] {
        for (std::size_t i = 0; i < kStyleButtons.size(); ++i) {
            if ((this->*kStyleButtons[i])->isChecked())
                return download::kStyleChoices[i].style;
        }
        return download::FileNameStyle::Id;
    };
    inputs.leaveUnread = [this] { return CheckBox4->isChecked(); };
    inputs.skipDownloaded = [this] { return CheckBox5->isChecked(); };
    inputs.oneAtATime = [this] { return CheckBox3->isChecked(); };
    inputs.reconnectAttempts = [this] {
        return CheckBoxReconnect->isChecked() ? download::kDefaultReconnectAttempts : 0;
    };
    inputs.linkDuplicates = [this] { return CheckBoxLinkDuplicates->isChecked(); };
    inputs.account = [this] { return connectedAccount; };

    inputs.stopRequested = [this] { return m_stopRequested; };

    download::DownloadResult result;
    WindowDownloadUi ui(*this, m_desktop, result, m_stopRequested);
    NoConnection none;
    m_running = true;
    m_stopRequested = false;
    struct RunningScope {
        TAppForm& form;
        ~RunningScope() { form.m_running = false; }
    } running{*this};
    try {
        download::RunDownload(inputs, messageSource ? *messageSource : static_cast<download::MessageSource&>(none), ui,
                              result);
    } catch (const std::bad_alloc&) {
        // The files written so far stay: the closing box still counts them and says why it ended.
        ui.showClosingBox(download::closingText(result.filesWritten, result.notDownloaded) +
                              QStringLiteral("\rThe run stopped: out of memory"),
                          QStringLiteral("ERROR"), download::BoxIcon::Error,
                          download::reportDetailsText(result.report));
        return;
    } catch (const platform::Error& e) {
        // The user's stop, noticed while a selection waited, ends the run like any stop;
        // other failures reach the error report as before.
        if (!m_stopRequested && e.kind != platform::ErrorKind::Interrupted)
            throw;
        m_stopRequested = true;
    }
    m_running = false;
    if (!m_stopRequested && !result.stopped)
        return;
    // Stopped by Disconnect or by closing the window: the connection goes (LOGOUT where it
    // still works), and the closing box tells what was done, unless the program is ending.
    m_stopRequested = false;
    IdIMAP41->disconnect();
    showNotConnected(QStringLiteral("Download stopped"));
    if (m_quitAfterRun) {
        endAfterStoppedRun();
        return;
    }
    ui.showClosing(QStringLiteral("The download was stopped.\r") +
                       download::closingText(result.filesWritten, result.notDownloaded),
                   QStringLiteral("Stopped"), download::BoxIcon::Information,
                   download::reportDetailsText(result.report));
}

bool TAppForm::waitBeforeReconnect(std::chrono::milliseconds wait) {
    if (m_stopRequested)
        return false;
    if (m_setup.reconnectWait)
        return m_setup.reconnectWait(wait) && !m_stopRequested;
    // The window answers meanwhile; Stop, Disconnect and closing end the wait at once.
    QEventLoop loop;
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    m_endWait = [&loop] { loop.quit(); };
    loop.exec();
    m_endWait = nullptr;
    return !m_stopRequested;
}

void TAppForm::endAfterStoppedRun() {
    m_exiting = true;   // the close handler has done its part: nothing more is asked
    close();
    if (m_setup.endProgram)
        m_setup.endProgram();
    else
        QCoreApplication::exit(0);
}

void TAppForm::Button3Click() {
    const QString chosen = m_desktop.chooseFolder(m_rememberedFolder);
    if (chosen.isEmpty())
        return;   // Cancel changes nothing
    m_rememberedFolder = chosen;
    Edit4->setText(chosen);
}

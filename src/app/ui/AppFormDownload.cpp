// The download run (Button2) and the destination folder choice (Button3).
#include "app/ui/AppForm.h"

#include "download/DownloadRun.h"
#include "download/MessageFileNaming.h"
#include "download/ui/DownloadDialogs.h"
#include "platform/Error.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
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
    explicit WindowDownloadUi(TAppForm& form) : m_form(form) { m_clock.start(); }
    void setStatusText(const QString& text) override { m_form.setStatusText(text); }
    void showMessageBox(const QString& text, const QString& caption, download::BoxIcon icon) override {
        download::ui::showDownloadBox(&m_form, text, caption, icon);
    }
    void showClosingBox(const QString& text, const QString& caption, download::BoxIcon icon,
                        const QString& details) override {
        download::ui::showDownloadBox(&m_form, text, caption, icon, details);
    }
    void pump() override { TAppForm::pumpEvents(); }
    void setBusy(bool busy) override {
        // Off during the run, so a second run cannot start; afterwards on again only while
        // the window still shows a connection (a Disconnect during the run keeps it off).
        m_form.Button2->setEnabled(!busy && m_form.Button1->text() != QLatin1String("Connect"));
        m_form.setBusy(busy);
        if (!busy)
            m_form.ProgressBar1->hide();   // gone at the end, however the run ended
    }
    void showProgress(const download::DownloadProgress& progress) override {
        QProgressBar* bar = m_form.ProgressBar1;
        // Messages can run past what an int holds; the bar shows a share, the text the counts.
        const double share =
            progress.messagesKnown > 0 ? double(progress.messagesDone) / double(progress.messagesKnown) : 0;
        bar->setRange(0, 1000);
        bar->setValue(int(std::clamp(share, 0.0, 1.0) * 1000));
        const double mb = double(progress.bytesReceived) / 1e6;
        const double seconds = std::max(0.001, double(m_clock.elapsed()) / 1000.0);
        bar->setFormat(QStringLiteral("%1 of %2, %3 MB, %4 MB/s")
                           .arg(progress.messagesDone)
                           .arg(progress.messagesKnown)
                           .arg(mb, 0, 'f', 1)
                           .arg(mb / seconds, 0, 'f', 1));
        bar->show();
    }

private:
    TAppForm& m_form;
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
    inputs.account = [this] { return connectedAccount; };

    WindowDownloadUi ui(*this);
    NoConnection none;
    download::DownloadResult result;
    try {
        download::RunDownload(inputs, messageSource ? *messageSource : static_cast<download::MessageSource&>(none), ui,
                              result);
    } catch (const std::bad_alloc&) {
        // The files written so far stay: the closing box still counts them and says why it ended.
        ui.showClosingBox(download::closingText(result.filesWritten, result.notDownloaded) +
                              QStringLiteral("\rThe run stopped: out of memory"),
                          QStringLiteral("ERROR"), download::BoxIcon::Error,
                          download::reportDetailsText(result.report));
    }
}

void TAppForm::Button3Click() {
    const QString chosen = m_desktop.chooseFolder(m_rememberedFolder);
    if (chosen.isEmpty())
        return;   // Cancel changes nothing
    m_rememberedFolder = chosen;
    Edit4->setText(chosen);
}

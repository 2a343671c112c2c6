// The download run (Button2) and the destination folder choice (Button3).
#include "app/ui/AppForm.h"

#include "download/DownloadRun.h"
#include "download/ui/DownloadDialogs.h"
#include "platform/Error.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTreeWidget>

namespace {

// The run's user side in this window.
class WindowDownloadUi : public download::DownloadUi {
public:
    explicit WindowDownloadUi(TAppForm& form) : m_form(form) {}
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
    }

private:
    TAppForm& m_form;
};

// Before the client is hooked up the run sees no connection.
class NoConnection : public download::MessageSource {
public:
    bool connected() const override { return false; }
    std::optional<int> select(const QString&) override { throw platform::Error(QStringLiteral("Not connected.")); }
    int messageCount() const override { return 0; }
    std::optional<QByteArray> fetchMessage(int) override { throw platform::Error(QStringLiteral("Not connected.")); }
};

}  // namespace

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
        const QRadioButton* const buttons[] = {RadioButton1, RadioButton2, RadioButton3,
                                               RadioButton4, RadioButton5, RadioButton6};
        for (int i = 0; i < 6; ++i) {
            if (buttons[i]->isChecked())
                return static_cast<download::FileNameStyle>(i);
        }
        return download::FileNameStyle::Id;
    };
    inputs.leaveUnread = [this] { return CheckBox4->isChecked(); };
    inputs.skipDownloaded = [this] { return CheckBox5->isChecked(); };

    WindowDownloadUi ui(*this);
    NoConnection none;
    download::RunDownload(inputs, messageSource ? *messageSource : static_cast<download::MessageSource&>(none), ui);
}

void TAppForm::Button3Click() {
    const QString chosen =
        chooseFolder ? chooseFolder(m_rememberedFolder) : download::ui::chooseDestinationFolder(this, m_rememberedFolder);
    if (chosen.isEmpty())
        return;   // Cancel changes nothing
    m_rememberedFolder = chosen;
    Edit4->setText(chosen);
}

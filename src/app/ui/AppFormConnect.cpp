// Connect and Disconnect (Button1), the client's disconnection handler, and the close.
#include "app/ui/AppForm.h"

#include "app/ui/Images.h"
#include "connection/ConnectAndList.h"
#include "connection/ui/FormError.h"
#include "platform/Error.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <algorithm>

std::unique_ptr<imap::ImapClient> TAppForm::createImapClient() {
    auto client = std::make_unique<imap::ImapClient>(&TAppForm::pumpEvents);
    client->setTimeouts(10000, 50000);
    client->onDisconnected = [this] { IdIMAP41Disconnected(); };
    return client;
}

void TAppForm::Button1Click() {
    if (Button1->text() != QLatin1String("Connect")) {
        IdIMAP41->disconnect();
        Label8->show();
        ListView1->hide();
        ListView1->clear();
        Button1->setText(QStringLiteral("Connect"));
        Button1->setIcon(images::icon(images::Connect));
        Button2->setEnabled(false);
        setStatusText(QStringLiteral("Disconnected"));
        QApplication::beep();
        return;
    }
    // Re-entrancy: events are pumped while the client waits, so this handler can run again
    // before the first attempt has ended; that click is ignored.
    if (m_connecting || IdIMAP41->connected())
        return;
    m_connecting = true;
    m_closed = false;
    setBusy(true);
    imap::ConnectionSettings settings;
    settings.host = Edit1->text();
    settings.port = SpinEdit1->value();
    settings.user = Edit2->text();
    settings.password = Edit3->text();
    settings.tls = imap::TlsMode(std::clamp(ComboBox1->currentIndex(), 0, 3));
    settings.ssl = imap::SslMethod(std::clamp(ComboBox2->currentIndex(), 0, 5));
    const QString email = EditEmail->text();
    try {
        const std::vector<connection::MailboxRow> rows = connection::ConnectAndList(*IdIMAP41, settings, CheckBox3->isChecked());
        ListView1->clear();   // rows go in while the list is hidden
        for (const connection::MailboxRow& row : rows) {
            auto* item = new QTreeWidgetItem(ListView1, {row.name, row.count ? QString::number(*row.count)
                                                                             : QStringLiteral("-")});
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            item->setCheckState(0, row.ticked ? Qt::Checked : Qt::Unchecked);
        }
        Label8->hide();
        ListView1->show();
        Button1->setText(QStringLiteral("Disconnect"));
        Button1->setIcon(images::icon(images::Disconnect));
        Button2->setEnabled(true);
        setStatusText(QStringLiteral("Connected"));
        QApplication::beep();
    } catch (const platform::Error& e) {
        // The client has closed the connection; the list goes too, so both agree.
        ListView1->clear();
        if (!m_closed) {
            TFormError* window = ShowErrorWindow(connection::ConnectErrorText(e.userText, email));
            window->openAddress = openAddress;
        }
    }
    setBusy(false);   // after the error window has opened
    m_connecting = false;
}

void TAppForm::IdIMAP41Disconnected() {
    Button2->setEnabled(false);
}

void TAppForm::FormClose() {
    m_closed = true;
    IdIMAP41->disconnect();   // LOGOUT when idle; while a command waits, just closes
}

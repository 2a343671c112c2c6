// Settings looked up for an address without a preset: when the address is complete (the
// e-mail field left, or Connect), never on each key; Esc or Connect cancels.
#include "app/ui/AppForm.h"

#include "app/Choices.h"
#include "app/SignInSettings.h"
#include "app/StoredAccount.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>

#include <utility>

void TAppForm::EditEmailExit() {
    // Focus going to Connect: the click looks the settings up itself, before it connects.
    if (QApplication::focusWidget() == Button1 || m_lookingUp)
        return;
    // Not inside the focus change: the lookup pumps events while it waits.
    QTimer::singleShot(0, this, [this] { (void)lookUpSettings(); });
}

bool TAppForm::lookUpSettings() {
    const QString address = EditEmail->text().trimmed();
    // Manual Setup ticked: the user's own values stay.
    if (m_lookingUp || CheckBox2->isChecked() || address == m_lookedUpFor || !discovery::shouldDiscover(address))
        return true;
    m_lookingUp = true;
    m_lookupCancelled = false;
    m_lookedUpFor = address;
    setStatusText(discovery::lookingUpText(address));
    discovery::Lookups lookups = m_setup.lookups;
    lookups.publicLookup = CheckBoxPublicLookup->isChecked();
    const discovery::Outcome outcome =
        discovery::discover(address, lookups, &TAppForm::pumpEvents, [this] { return m_lookupCancelled; });
    m_lookingUp = false;
    // The address changed while the lookup ran: its answer is for another address.
    if (EditEmail->text().trimmed() == address && !CheckBox2->isChecked()) {
        if (const auto& found = outcome.settings) {
            Edit1->setText(found->server);
            SpinEdit1->setValue(found->port);
            ComboBox1->setCurrentIndex(app::tlsIndex(found->tls));
            Edit2->setText(found->username);
            // Shown without being stored, like the presets' choice.
            const QSignalBlocker block(ComboBoxSignIn);
            ComboBoxSignIn->setCurrentText(
                app::signInCaption(found->browserSignIn ? app::SignInMethod::Browser : app::SignInMethod::Password));
        }
        setStatusText(discovery::statusText(outcome));
    }
    if (std::exchange(m_connectAfterLookup, false))
        QTimer::singleShot(0, this, &TAppForm::Button1Click);
    emit settingsLookupEnded();
    return !outcome.cancelled;
}

void TAppForm::cancelLookup(bool connectAfter) {
    if (!m_lookingUp)
        return;
    m_lookupCancelled = true;
    m_connectAfterLookup = connectAfter;
}

void TAppForm::CheckBoxPublicLookupClick() {
    reportingFailures(
        [this] { app::writeFlag(m_settings, app::flags::PublicSettingsLookup, CheckBoxPublicLookup->isChecked()); });
}

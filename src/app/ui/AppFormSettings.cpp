// The settings file: locating, loading, writing at every change; presets and Manual Setup.
#include "app/ui/AppForm.h"

#include "app/SignInSettings.h"

#include "app/Presets.h"
#include "app/StoredAccount.h"
#include "platform/Error.h"
#include "platform/KnownFolders.h"
#include "platform/PasswordProtector.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>

namespace {

// The number a spin field's text holds, or the fallback while it holds none ("", "-").
int typedNumber(const QSpinBox* spin, int fallback) {
    bool ok = false;
    const int number = spin->cleanText().toInt(&ok);
    return ok ? number : fallback;
}

// The spin box's own signals fire only for valid values, and it fills its editor with the
// editor's signals blocked: typing is seen here, values set by the program on the spin box.
QLineEdit* spinText(QSpinBox* spin) {
    return spin->findChild<QLineEdit*>();
}

}   // namespace

void TAppForm::setUpSettings() {
    const QString programFolder =
        m_setup.settingsProgramFolder.isEmpty() ? platform::applicationFolder() : m_setup.settingsProgramFolder;
    const QString company = m_identity.CompanyName.isEmpty() ? QStringLiteral("ZELMARK") : m_identity.CompanyName;
    const QString product = m_identity.ProductName.isEmpty() ? QStringLiteral("Quarvel") : m_identity.ProductName;
    m_settingsLocation = app::LocateSettings(programFolder, platform::userConfigFolder(), company, product);
    m_settings = app::TSettingsIni(m_settingsLocation.SettingsPath);
    // While another program holds the settings lock the window repaints; input waits, so no
    // handler starts a second write meanwhile.
    m_settings.lockPump = [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); };

    // Leaving a range field brings a number outside kRangeMin to kRangeMax to the nearest bound.
    SpinEditStart->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    SpinEditStop->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    LoadSettings();
}

void TAppForm::LoadSettings() {
    // 1. No change handler is attached yet: the presets fill the server fields, nothing is written.
    if (const QString email = m_settings.ReadString(app::keys::Email, QString()); !email.isEmpty()) {
        EditEmail->setText(email);
        TahminEt();
    }
    {
        const QSignalBlocker block(ComboBoxSignIn);
        ComboBoxSignIn->setCurrentText(app::signInCaption(app::readSignIn(m_settings, EditEmail->text())));
    }
    followSignIn();
    // From here on, a loaded value that changes a field is written back, with the same value.
    attachSettingsHandlers();
    // 2. Ticked: the click handler enables the fields, writes "ON", loads the manual values.
    if (app::readFlag(m_settings, app::flags::ManualSetup)) {
        CheckBox2->setChecked(true);
        ManualSetupDegerleriOku();
    }
    // 3. A stored user name wins over the guess, in both modes.
    if (const QString user = m_settings.ReadString(app::keys::Username, QString()); !user.isEmpty())
        Edit2->setText(user);
    // 4. Filled without its handlers, so a protected value is not rewritten; a plain one is.
    const app::StoredPassword stored =
        app::readStoredPassword(m_settings, platform::PasswordProtector::forCurrentUser());
    if (stored.Present) {
        {
            const QSignalBlocker blockPassword(Edit3);
            const QSignalBlocker blockSave(CheckBox1);
            Edit3->setText(stored.Password);
            CheckBox1->setChecked(true);
        }
        if (stored.Plain)
            Edit3Change();
    } else if (!app::readRefreshToken(m_settings, EditEmail->text(), platform::PasswordProtector::forCurrentUser())
                    .isEmpty()) {
        // A kept browser sign-in is "saved" too, so unticking the box can take it away.
        const QSignalBlocker blockSave(CheckBox1);
        CheckBox1->setChecked(true);
    }
    // 5.
    if (const QString folder = m_settings.ReadString(app::keys::Directory, QString()); !folder.isEmpty())
        Edit4->setText(folder);
    // 7.
    SpinEditStart->setValue(app::clampRange(m_settings.ReadInteger(app::keys::RangeStart, app::kRangeMin)));
    SpinEditStop->setValue(app::clampRange(m_settings.ReadInteger(app::keys::RangeStop, app::kRangeMax)));
    // 8. No match leaves "ID.eml".
    const qsizetype style = app::filenameStyles().indexOf(m_settings.ReadString(app::keys::FilenameStyle, QString()));
    if (style >= 0)
        (this->*kStyleButtons[std::size_t(style)])->setChecked(true);
    CheckBox4->setChecked(app::readFlag(m_settings, app::flags::LeaveUnread));
    CheckBox5->setChecked(app::readFlag(m_settings, app::flags::SkipDownloaded));
    CheckBox3->setChecked(app::readFlag(m_settings, app::flags::OneAtATime));
    CheckBoxPublicLookup->setChecked(app::readFlag(m_settings, app::flags::PublicSettingsLookup));
    CheckBoxReconnect->setChecked(app::readFlag(m_settings, app::flags::Reconnect));
    CheckBoxLinkDuplicates->setChecked(app::readFlag(m_settings, app::flags::LinkDuplicates));
}

void TAppForm::attachSettingsHandlers() {
    connect(EditEmail, &QLineEdit::textChanged, this, &TAppForm::EditEmailChange);
    connect(Edit1, &QLineEdit::textChanged, this, &TAppForm::Edit1Change);
    connect(Edit2, &QLineEdit::textChanged, this, &TAppForm::Edit2Change);
    connect(Edit3, &QLineEdit::textChanged, this, &TAppForm::Edit3Change);
    connect(Edit4, &QLineEdit::textChanged, this, &TAppForm::Edit4Change);
    connect(CheckBox1, &QCheckBox::toggled, this, &TAppForm::CheckBox1Click);
    connect(CheckBox2, &QCheckBox::toggled, this, &TAppForm::CheckBox2Click);
    const std::pair<QSpinBox*, void (TAppForm::*)()> spins[] = {{SpinEdit1, &TAppForm::SpinEdit1Change},
                                                                {SpinEditStart, &TAppForm::SpinEditStartChange},
                                                                {SpinEditStop, &TAppForm::SpinEditStopChange}};
    for (const auto& [spin, handler] : spins) {
        connect(spin, &QSpinBox::textChanged, this, handler);              // values set by the program
        connect(spinText(spin), &QLineEdit::textChanged, this, handler);   // every keystroke
        // Leaving the field may put back a number without a signal (a range bound, or the last
        // number after an emptied field): the key follows what the field shows.
        connect(spin, &QAbstractSpinBox::editingFinished, this, handler);
    }
    // activated: only the user's pick writes; the presets' selections write nothing.
    connect(ComboBox1, &QComboBox::activated, this, &TAppForm::ComboBox1Change);
    connect(ComboBoxSignIn, &QComboBox::activated, this, &TAppForm::ComboBoxSignInChange);
    connect(ComboBox2, &QComboBox::activated, this, &TAppForm::ComboBox2Change);
    connect(RadioButton1, &QRadioButton::toggled, this, &TAppForm::RadioButton1Click);
    connect(RadioButton2, &QRadioButton::toggled, this, &TAppForm::RadioButton2Click);
    connect(RadioButton3, &QRadioButton::toggled, this, &TAppForm::RadioButton3Click);
    connect(RadioButton4, &QRadioButton::toggled, this, &TAppForm::RadioButton4Click);
    connect(RadioButton5, &QRadioButton::toggled, this, &TAppForm::RadioButton5Click);
    connect(RadioButton6, &QRadioButton::toggled, this, &TAppForm::RadioButton6Click);
    connect(CheckBox4, &QCheckBox::toggled, this, &TAppForm::CheckBox4Click);
    connect(CheckBox5, &QCheckBox::toggled, this, &TAppForm::CheckBox5Click);
    connect(CheckBox3, &QCheckBox::toggled, this, &TAppForm::CheckBox3Click);
    connect(CheckBoxPublicLookup, &QCheckBox::toggled, this, &TAppForm::CheckBoxPublicLookupClick);
    connect(CheckBoxReconnect, &QCheckBox::toggled, this, &TAppForm::CheckBoxReconnectClick);
    connect(CheckBoxLinkDuplicates, &QCheckBox::toggled, this, &TAppForm::CheckBoxLinkDuplicatesClick);
    // The address is complete when the field is left (Esc, which also cancels a lookup, is
    // the window's one shortcut for ending a wait).
    connect(EditEmail, &QLineEdit::editingFinished, this, &TAppForm::EditEmailExit);
}

void TAppForm::reportingFailures(const std::function<void()>& change) {
    // The field keeps its new value and the key its old one; the next change tries again.
    try {
        change();
    } catch (const platform::Error& e) {
        m_desktop.reportError(e.userText);
    }
}

void TAppForm::TahminEt() {
    const app::AccountGuess guess = app::GuessServerSettings(EditEmail->text());
    if (guess.Server)
        Edit1->setText(*guess.Server);
    Edit2->setText(guess.Username);
    SpinEdit1->setValue(guess.Port);
    ComboBox1->setCurrentIndex(guess.TlsIndex);
    ComboBox2->setCurrentIndex(guess.SslIndex);
    setStatusText(guess.Hint);
    // Like the lists above, the address's default sign-in is shown without being stored.
    {
        const QSignalBlocker block(ComboBoxSignIn);
        ComboBoxSignIn->setCurrentText(app::signInCaption(app::defaultSignIn(EditEmail->text())));
    }
    followSignIn();
}

void TAppForm::ManualSetupDegerleriOku() {
    const app::ManualValues manual = app::readManualValues(m_settings);
    if (manual.Server)
        Edit1->setText(*manual.Server);
    if (manual.Port)
        SpinEdit1->setValue(*manual.Port);
    if (manual.TlsIndex)
        ComboBox1->setCurrentIndex(*manual.TlsIndex);
    if (manual.SslIndex)
        ComboBox2->setCurrentIndex(*manual.SslIndex);
}

void TAppForm::CheckBox2Click() {
    reportingFailures([this] {
        const bool manual = CheckBox2->isChecked();
        for (QWidget* field :
             {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(Edit2), static_cast<QWidget*>(SpinEdit1),
              static_cast<QWidget*>(ComboBox1), static_cast<QWidget*>(ComboBox2)})
            field->setEnabled(manual);
        app::writeFlag(m_settings, app::flags::ManualSetup, manual);
        if (manual)
            ManualSetupDegerleriOku();
        else
            TahminEt();
    });
}

void TAppForm::EditEmailChange() {
    reportingFailures([this] {
        cancelLookup(false);   // a lookup for the address before this key is of no use
        m_lookedUpFor.clear();
        m_settings.WriteString(app::keys::Email, EditEmail->text());
        TahminEt();
    });
}

void TAppForm::Edit1Change() {
    reportingFailures([this] { m_settings.WriteString(app::keys::Server, Edit1->text()); });
}

void TAppForm::Edit2Change() {
    reportingFailures([this] { m_settings.WriteString(app::keys::Username, Edit2->text()); });
}

void TAppForm::Edit3Change() {
    // Unticked "Save Password" writes the empty value: the file never holds the password then.
    reportingFailures([this] {
        m_settings.WriteString(app::keys::Password, app::passwordValue(CheckBox1->isChecked(), Edit3->text(),
                                                                       platform::PasswordProtector::forCurrentUser()));
    });
}

void TAppForm::CheckBox1Click() {
    Edit3Change();
    keepRefreshToken();   // unticked: the refresh token leaves the file as the password does
}

void TAppForm::keepRefreshToken() {
    // Unticked, a token kept by an earlier run goes too, even before any browser sign-in.
    const bool stored = !m_settings.ReadString(app::keys::RefreshToken, QString()).isEmpty();
    if (m_tokensFor.isEmpty() && !(stored && !CheckBox1->isChecked()))
        return;
    reportingFailures([this] {
        app::writeRefreshToken(m_settings, CheckBox1->isChecked(), m_tokensFor, m_tokens.refreshToken,
                               platform::PasswordProtector::forCurrentUser());
    });
}

void TAppForm::ComboBoxSignInChange() {
    followSignIn();
    reportingFailures([this] { m_settings.WriteString(app::keys::SignIn, ComboBoxSignIn->currentText()); });
}

void TAppForm::Edit4Change() {
    reportingFailures([this] { m_settings.WriteString(app::keys::Directory, Edit4->text()); });
}

void TAppForm::SpinEdit1Change() {
    reportingFailures([this] { m_settings.WriteInteger(app::keys::ServerPort, typedNumber(SpinEdit1, 0)); });
}

void TAppForm::SpinEditStartChange() {
    reportingFailures([this] { m_settings.WriteInteger(app::keys::RangeStart, typedNumber(SpinEditStart, 1)); });
}

void TAppForm::SpinEditStopChange() {
    reportingFailures([this] { m_settings.WriteInteger(app::keys::RangeStop, typedNumber(SpinEditStop, 1)); });
}

void TAppForm::ComboBox1Change() {
    reportingFailures([this] { m_settings.WriteString(app::keys::Tls, ComboBox1->currentText()); });
}

void TAppForm::ComboBox2Change() {
    reportingFailures([this] { m_settings.WriteString(app::keys::Ssl, ComboBox2->currentText()); });
}

void TAppForm::writeFilenameStyle(const QRadioButton* button) {
    if (button->isChecked())   // the button that went off writes nothing
        reportingFailures([this, button] { m_settings.WriteString(app::keys::FilenameStyle, button->text()); });
}

void TAppForm::RadioButton1Click() {
    writeFilenameStyle(RadioButton1);
}
void TAppForm::RadioButton2Click() {
    writeFilenameStyle(RadioButton2);
}
void TAppForm::RadioButton3Click() {
    writeFilenameStyle(RadioButton3);
}
void TAppForm::RadioButton4Click() {
    writeFilenameStyle(RadioButton4);
}
void TAppForm::RadioButton5Click() {
    writeFilenameStyle(RadioButton5);
}
void TAppForm::RadioButton6Click() {
    writeFilenameStyle(RadioButton6);
}

void TAppForm::CheckBox3Click() {
    reportingFailures([this] { app::writeFlag(m_settings, app::flags::OneAtATime, CheckBox3->isChecked()); });
}

void TAppForm::CheckBox4Click() {
    reportingFailures([this] { app::writeFlag(m_settings, app::flags::LeaveUnread, CheckBox4->isChecked()); });
}

void TAppForm::CheckBoxReconnectClick() {
    reportingFailures([this] { app::writeFlag(m_settings, app::flags::Reconnect, CheckBoxReconnect->isChecked()); });
}

void TAppForm::CheckBox5Click() {
    reportingFailures([this] { app::writeFlag(m_settings, app::flags::SkipDownloaded, CheckBox5->isChecked()); });
}

void TAppForm::CheckBoxLinkDuplicatesClick() {
    reportingFailures(
        [this] { app::writeFlag(m_settings, app::flags::LinkDuplicates, CheckBoxLinkDuplicates->isChecked()); });
}

void TAppForm::ResettoDefaults1Click() {
    if (!m_desktop.askYesNo(QStringLiteral("Confirmation"), QStringLiteral("Restart Application?")))
        return;
    (void)QFile::remove(m_settingsLocation.SettingsPath);   // a file left behind is read by the new instance
    pumpEvents();                                           // the question box is gone first
    (void)m_desktop.restartProgram();                       // a failure is ignored: this instance just ends
    m_exiting = true;                                       // as Exit: no close handler, no LOGOUT
    QCoreApplication::exit(0);
}

#pragma once
// The program's one main window: account fields, mailbox list, advanced options, the two
// big buttons, status bar and menu. Logic lives in window-free libraries; this class only
// calls them and shows what they return.

#include "download/DownloadIndex.h"
#include "download/MessageSource.h"
#include "imap/ImapClient.h"
#include "platform/AppIdentity.h"
#include "platform/Desktop.h"
#include "platform/MakerSite.h"

#include "app/SettingsIni.h"
#include "auth/TokenEndpoint.h"
#include "connection/ConnectAndList.h"
#include "discovery/Discovery.h"

#include <QMainWindow>

#include <array>
#include <chrono>
#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStatusBar;
class StatusLabel;
class QTabWidget;
class QTimer;
class QToolButton;
class QTreeWidget;
class QWidget;
class TNewVer;
namespace services {
struct UpdateCheckResult;
}

// What the window's owner (the program's main, or a test) gives it besides the desktop.
struct AppFormSetup {
    // Where the settings file is looked for first; empty: the executable's folder.
    QString settingsProgramFolder;
    QString makerHost = platform::makerHost();   // host of every maker-site request
    QString makerCaFile;                         // certificates trusted instead of the system's; empty: the system's
    imap::TransportFactory transports;           // the IMAP client's connections; empty: TCP, the system's resolver
    discovery::Lookups lookups;                  // settings lookups for addresses without a preset; defaults: for real
    // Ends the program after the window closed during a run; empty: the application's loop exits.
    std::function<void()> endProgram;
    // Waits before a download connects again; false when a stop ended the wait. Empty: the
    // window's own wait on the clock, which Stop, Disconnect and closing end at once.
    std::function<bool(std::chrono::milliseconds)> reconnectWait;
};

class TAppForm : public QMainWindow {
    Q_OBJECT

public:
    // `desktop` outlives the window.
    explicit TAppForm(platform::Desktop& desktop, AppFormSetup setup = {}, QWidget* parent = nullptr);
    ~TAppForm() override;

    // Services the other parts of the window use.
    void setStatusText(const QString& text);
    QString statusText() const;
    void setBusy(bool busy);    // the busy-with-arrow pointer
    static void pumpEvents();   // process pending window events
    void placeStatusBarLowest();
    // Ends what waits (a connect, a browser sign-in, a download run): the waiting call
    // unwinds as stopped, with no error box. Disconnect and Esc call it.
    void stopWaiting();
    bool waiting() const { return m_connecting || m_running; }
    // Before a download connects again: false when the user's stop ended the wait.
    bool waitBeforeReconnect(std::chrono::milliseconds wait);

    const platform::TAppIdentity& identity() const { return m_identity; }

    const app::SettingsLocation& settingsLocation() const { return m_settingsLocation; }
    // TahminEt: guess the server settings from the address; ManualSetupDegerleriOku: read the
    // manual-setup values from the settings file.
    void TahminEt();
    void ManualSetupDegerleriOku();

    // The connected server as the download run sees it, over the window's IMAP client. Set
    // once for the life of the window: a run holds it by reference while it pumps events.
    std::unique_ptr<download::MessageSource> messageSource;
    // Whose mailboxes the list shows: set at each connection, for the folders' indexes.
    download::IndexAccount connectedAccount;

    // Account panel
    QWidget* Panel1 = nullptr;
    QLineEdit* EditEmail = nullptr;
    QLineEdit* Edit3 = nullptr;
    QComboBox* ComboBoxSignIn = nullptr;   // "Sign-in:" "Password" or "Browser" (OAuth2)
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QSpinBox* SpinEdit1 = nullptr;
    QComboBox* ComboBox1 = nullptr;
    QComboBox* ComboBox2 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QToolButton* Button3 = nullptr;
    // Mailbox area
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QLabel* Label8 = nullptr;
    QTreeWidget* ListView1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* CheckAll1 = nullptr;
    QAction* UncheckAll1 = nullptr;
    // Advanced panel
    QWidget* Panel3 = nullptr;
    QGroupBox* GroupBox1 = nullptr;
    QSpinBox* SpinEditStart = nullptr;
    QSpinBox* SpinEditStop = nullptr;
    QRadioButton* RadioButton1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QRadioButton* RadioButton3 = nullptr;
    QRadioButton* RadioButton4 = nullptr;
    QRadioButton* RadioButton5 = nullptr;
    QRadioButton* RadioButton6 = nullptr;
    QCheckBox* CheckBox4 = nullptr;                // "Leave messages unread"
    QCheckBox* CheckBox5 = nullptr;                // "Skip messages already downloaded"
    QCheckBox* CheckBox3 = nullptr;                // "Fetch one message at a time"
    QCheckBox* CheckBoxPublicLookup = nullptr;     // PublicSettingsLookup: ask the public ISP database
    QCheckBox* CheckBoxReconnect = nullptr;        // "Reconnect when the connection drops"
    QCheckBox* CheckBoxLinkDuplicates = nullptr;   // "Download each message once" (LinkDuplicates)
    // Button panel
    QWidget* Panel2 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    StatusLabel* StatusPanel = nullptr;
    // Beside the status text while a download runs: messages done of those known, MB, rate.
    QProgressBar* ProgressBar1 = nullptr;
    // Menu
    QAction* Exit1 = nullptr;
    QAction* AdvancedOptions1 = nullptr;
    QAction* ResettoDefaults1 = nullptr;
    QAction* Help2 = nullptr;
    QAction* N1 = nullptr;
    QAction* UpdateNotifications1 = nullptr;
    QAction* UpdateNotificationsBar = nullptr;
    QAction* SendFeedback1 = nullptr;
    QAction* About1 = nullptr;
    QTimer* TimerChecker = nullptr;
    // Maker services (AppFormServices.cpp): the update check's result and the popup,
    // created at most once.
    std::shared_ptr<services::UpdateCheckResult> updateCheck;
    TNewVer* NewVer = nullptr;
    // The one IMAP client (imap::kConnectTimeoutMs and kReadTimeoutMs, waits pump this window's
    // events), made first of all; Button1 opens and closes its connection, the download uses it.
    std::unique_ptr<imap::ImapClient> IdIMAP41;

public slots:
    void Exit1Click();
    void AdvancedOptions1Click();
    void Help2Click();
    void CheckAll1Click();
    void UncheckAll1Click();
    // Connection (AppFormConnect.cpp)
    void Button1Click();
    void IdIMAP41Disconnected();
    // Download (AppFormDownload.cpp)
    void Button2Click();
    void Button3Click();
    // Settings and presets (AppFormSettings.cpp)
    void ResettoDefaults1Click();
    void CheckBox2Click();
    void EditEmailChange();
    void Edit1Change();
    void Edit2Change();
    void Edit3Change();
    void Edit4Change();
    void CheckBox1Click();
    void ComboBoxSignInChange();
    void SpinEdit1Change();
    void SpinEditStartChange();
    void SpinEditStopChange();
    void ComboBox1Change();
    void ComboBox2Change();
    void RadioButton1Click();
    void RadioButton2Click();
    void RadioButton3Click();
    void RadioButton4Click();
    void RadioButton5Click();
    void RadioButton6Click();
    void CheckBox4Click();
    void CheckBox5Click();
    void CheckBox3Click();
    void CheckBoxLinkDuplicatesClick();
    // Maker services (AppFormServices.cpp)
    void TimerCheckerTimer();
    void UpdateNotifications1Click();
    void SendFeedback1Click();
    void About1Click();
    // Settings lookups (AppFormDiscovery.cpp)
    void EditEmailExit();
    void CheckBoxPublicLookupClick();
    void CheckBoxReconnectClick();
    void reconnectAs(const imap::ConnectionSettings& settings, bool browser, const QString& email);

signals:
    void settingsLookupEnded();   // a lookup ended: found, nothing found or cancelled

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;   // Enter presses the default button of the moment

private:
    void buildControls();
    // One per panel of buildControls, top to bottom; each fills its fields above and
    // returns the panel for the window's layout.
    QWidget* buildAccountPanel();
    QWidget* buildMailboxArea();
    QWidget* buildAdvancedPanel();
    QWidget* buildButtonPanel();
    void buildStatusBar();
    void setScreenTabOrder();
    void describeControls();   // accessible names and descriptions
    void applyGroupBoxFont();
    void buildMenu();
    void FormCreate();
    void FormClose();   // disconnects with LOGOUT (AppFormConnect.cpp)
    // Settings: locate, load, attach change handlers (AppFormSettings.cpp)
    void setUpSettings();
    void LoadSettings();
    void attachSettingsHandlers();
    void writeFilenameStyle(const QRadioButton* button);
    // RadioButton1 to RadioButton6, in the order of download::kStyleChoices.
    static const std::array<QRadioButton * TAppForm::*, 6> kStyleButtons;
    void reportingFailures(const std::function<void()>& change);   // a write failure reaches the error report
    platform::Desktop& m_desktop;
    const AppFormSetup m_setup;
    app::SettingsLocation m_settingsLocation;
    app::TSettingsIni m_settings;

    platform::TAppIdentity m_identity;
    bool m_exiting = false;       // Exit and Reset end without the close handler
    QSize m_sizeWithoutPanel;     // the window's size before the advanced panel was shown
    QString m_rememberedFolder;   // where the folder dialog opens: Edit4 once settings are loaded, then each choice
    // Connection (AppFormConnect.cpp)
    std::unique_ptr<imap::ImapClient> createImapClient();
    void pumpOrStop();   // the client's pump: events, then the user's stop as Interrupted
    void connectNow();
    void showNotConnected(const QString& status);
    void followSignIn();   // the password field is of no use under "Browser"
    bool ensureClientId(const QString& email);
    bool m_connecting = false;   // a connect is waiting: a second click is ignored
    bool m_closed = false;       // the window was closed while a connect waited
    // The user stopped what waits: every pumped wait ends with Interrupted (a LOGOUT too, so a
    // silent server cannot hold the stop) until the stopped operation has unwound.
    bool m_stopRequested = false;
    std::function<void()> m_endWait;   // ends the wait before a reconnect, while one runs
    // Download (AppFormDownload.cpp)
    bool m_running = false;
    bool m_quitAfterRun = false;   // the window was closed during the run and the user said stop
    void endAfterStoppedRun();
    // "Browser": the tokens of this run (the refresh token also kept protected while "Save
    // Password" is ticked), for the address they were granted to.
    std::vector<connection::MailboxRow> connectThroughBrowser(const imap::ConnectionSettings& settings,
                                                              const QString& email);
    void keepRefreshToken();
    auth::TokenSet m_tokens;
    QString m_tokensFor;
    // Settings lookups (AppFormDiscovery.cpp). False when cancelled; true when done or not needed.
    bool lookUpSettings();
    void cancelLookup(bool connectAfter);
    bool m_lookingUp = false;
    bool m_lookupCancelled = false;
    bool m_connectAfterLookup = false;   // Connect cancelled the lookup: it connects once the lookup has ended
    QString m_lookedUpFor;               // the address last looked up (or cancelled); a change clears it
};

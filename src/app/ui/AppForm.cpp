/*
 * Builds the main window and answers its menu, key, font and close events. The constructor makes
 * the IMAP client, the controls and the menu in that order, and FormCreate then adds the program's
 * identity, the message source and the settings before it starts the timer. The builder methods
 * store the controls in members and connect their signals, and the later handlers work on those
 * members. The run state is shared through flags: closeEvent goes by m_exiting, m_running and
 * m_connecting to choose between leaving, asking first and stopping a wait, and Escape looks at
 * m_connecting too.
 */
#include "app/ui/AppForm.h"

#include "app/SignInSettings.h"
#include "app/StoredAccount.h"

#include "app/ui/Application.h"
#include "app/ui/Images.h"
#include "app/ui/StatusLabel.h"
#include "download/ImapMessageSource.h"
#include "download/MessageFileNaming.h"
#include "platform/Error.h"
#include "platform/KnownFolders.h"
#include "platform/MakerSite.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QProgressBar>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QKeyEvent>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <climits>

namespace {

constexpr int kClientWidth = 550;
// Without the menu bar: FormCreate adds the bar's own height, which depends on the font and style.
constexpr int kClientHeight = 512;
constexpr int kAccountPanelWidth = 297;
// Said twice: the tool tip and the accessible description.
constexpr char kLinkDuplicatesTip[] =
    "A message the server shows in several mailboxes is fetched once; its other folders get a hard link to that "
    "file";
constexpr int kAdvancedPanelHeight = 182;   // seven rows of options
constexpr int kButtonPanelHeight = 66;
constexpr int kStatusBarHeight = 19;

// Returns the same pointer with its concrete type, so a control can be created, named and stored
// in its member in one expression.
template <typename T>
T* named(T* widget, const char* name) {
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QLineEdit* lineEdit(const char* name, const QString& text) {
    auto* edit = named(new QLineEdit, name);
    edit->setText(text);
    return edit;
}

}   // namespace

// Position i here belongs to download::kStyleChoices[i]: buildAdvancedPanel gives button i the
// caption of choice i. Reordering one list without the other would put captions on the wrong
// members, and the accessible names in describeControls are tied to the members by hand as well.
const std::array<QRadioButton * TAppForm::*, 6> TAppForm::kStyleButtons = {
    &TAppForm::RadioButton1, &TAppForm::RadioButton2, &TAppForm::RadioButton3,
    &TAppForm::RadioButton4, &TAppForm::RadioButton5, &TAppForm::RadioButton6};

TAppForm::TAppForm(platform::Desktop& desktop, AppFormSetup setup, QWidget* parent)
    : QMainWindow(parent), m_desktop(desktop), m_setup(std::move(setup)) {
    // The order of these steps matters. FormCreate builds the message source on this client,
    // writes into Edit4 and measures the menu bar, so the client, the controls and the menu must
    // exist by then. The font is set before the controls are built, so they start out with it.
    IdIMAP41 = createImapClient();
    setObjectName(QStringLiteral("AppForm"));
    setFont(QFont(QStringLiteral("Tahoma"), 8));
    buildControls();
    buildMenu();
    FormCreate();
}

TAppForm::~TAppForm() {
    // The base destructor hides the window, and the focus leaving the e-mail field then
    // emits editingFinished: no slot of this half-destroyed form may run.
    EditEmail->disconnect(this);
}

void TAppForm::buildControls() {
    // The panels are created without a parent. Adding them to a layout of this widget makes it
    // their parent, and setCentralWidget hands the whole tree to the window, which deletes it;
    // nothing here is deleted by hand.
    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* const account = buildAccountPanel();
    QWidget* const mailboxes = buildMailboxArea();
    // The upper panels give up height to the advanced panel rather than grow the window, down
    // to what their fields need; the mailbox list takes whatever room the window gains.
    account->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    mailboxes->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* upper = new QHBoxLayout;
    upper->setContentsMargins(0, 0, 8, 0);
    upper->setSpacing(0);
    upper->addWidget(account);
    upper->addWidget(mailboxes, 1);
    column->addLayout(upper, 1);
    column->addWidget(buildAdvancedPanel());
    column->addWidget(buildButtonPanel());
    setCentralWidget(central);
    buildStatusBar();
    // These two steps come last because they read the member pointers of the controls, StatusPanel
    // and ProgressBar1 included, so every builder must have run. Qt also links two widgets in the
    // tab order only when they are in the same window, which holds once the panels sit in one
    // tree.
    setScreenTabOrder();
    describeControls();
}

// Account panel, left.
QWidget* TAppForm::buildAccountPanel() {
    Panel1 = named(new QWidget, "Panel1");
    // The described width, wider only where a larger font needs it (the layout's minimum,
    // with the strut below, not an explicit one that would override it).
    auto* account = new QGridLayout(Panel1);
    account->setContentsMargins(8, 4, 8, 2);
    account->setVerticalSpacing(2);
    EditEmail = lineEdit("EditEmail", QString());
    EditEmail->setPlaceholderText(QStringLiteral("yourname@example.com"));   // an example, nothing to delete
    Edit3 = lineEdit("Edit3", QString());
    Edit3->setEchoMode(QLineEdit::Password);
    Edit3->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));   // every character shown as "*"
    ComboBoxSignIn = named(new QComboBox, "ComboBoxSignIn");
    ComboBoxSignIn->addItems(app::signInItems());
    CheckBox1 = named(new QCheckBox(QStringLiteral("Save Password")), "CheckBox1");
    CheckBox2 = named(new QCheckBox(QStringLiteral("Manual Setup")), "CheckBox2");
    Edit1 = lineEdit("Edit1", QStringLiteral("imap.example.com"));
    SpinEdit1 = named(new QSpinBox, "SpinEdit1");
    SpinEdit1->setRange(INT_MIN, INT_MAX);   // no bounds: the port is reduced modulo 65536 on use
    SpinEdit1->setValue(993);
    ComboBox1 = named(new QComboBox, "ComboBox1");
    ComboBox1->addItems(app::tlsItems());
    ComboBox1->setCurrentIndex(app::tlsIndex(app::kDefaultTlsMode));
    ComboBox2 = named(new QComboBox, "ComboBox2");
    ComboBox2->addItems(app::sslItems());
    ComboBox2->setCurrentIndex(app::sslIndex(app::kDefaultSslMethod));
    Edit2 = lineEdit("Edit2", QStringLiteral("yourname@example.com"));
    Edit4 = lineEdit("Edit4", QString());
    Button3 = named(new QToolButton, "Button3");
    Button3->setIcon(images::icon(images::Folder32));
    Button3->setIconSize(QSize(20, 20));
    Button3->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    Button3->setToolTip(QStringLiteral("Change Destination Folder"));
    // A tool button takes the focus by Tab alone unless told otherwise. With this policy a click
    // takes it as well, so the field being typed in loses the focus and emits editingFinished
    // before the button's own handler runs.
    Button3->setFocusPolicy(Qt::StrongFocus);

    int row = 0;
    // The row counter is captured by reference and shared with the two check boxes added by hand
    // below, so the order of the calls is the order on the screen. With an extra widget, the field
    // and the extra share the one cell of column 1, as the folder button does beside the Directory
    // field.
    auto addRow = [&](const QString& caption, QWidget* field, QWidget* extra = nullptr) {
        auto* label = new QLabel(caption);
        label->setBuddy(field);
        account->addWidget(label, row, 0);
        if (extra) {
            auto* pair = new QHBoxLayout;
            pair->setSpacing(2);
            pair->addWidget(field);
            pair->addWidget(extra);
            account->addLayout(pair, row, 1);
        } else {
            account->addWidget(field, row, 1);
        }
        ++row;
    };
    addRow(QStringLiteral("Email:"), EditEmail);
    addRow(QStringLiteral("Password:"), Edit3);
    addRow(QStringLiteral("Sign-in:"), ComboBoxSignIn);
    account->addWidget(CheckBox1, row++, 1);
    account->addWidget(CheckBox2, row++, 1);
    addRow(QStringLiteral("IMAP Server:"), Edit1);
    addRow(QStringLiteral("Server Port:"), SpinEdit1);
    addRow(QStringLiteral("TLS:"), ComboBox1);
    addRow(QStringLiteral("SSL:"), ComboBox2);
    addRow(QStringLiteral("Username:"), Edit2);
    addRow(QStringLiteral("Directory:"), Edit4, Button3);
    // An invisible spacer holds the panel's width: 297 less the two margins of 8 leaves 281 across
    // both columns. It sits in row 11, after the eleven rows 0 to 10, and the stretch on that row
    // takes any spare height, so the fields stay together at the top instead of spreading out.
    account->addItem(new QSpacerItem(kAccountPanelWidth - 16, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), row, 0, 1,
                     2);   // less the margins
    account->setRowStretch(row, 1);
    for (QWidget* w : {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(SpinEdit1), static_cast<QWidget*>(ComboBox1),
                       static_cast<QWidget*>(ComboBox2), static_cast<QWidget*>(Edit2)})
        w->setEnabled(false);   // enabled exactly while Manual Setup is ticked
    connect(Button3, &QToolButton::clicked, this, &TAppForm::Button3Click);
    // Connected only after the items are in. Adding the first item to an empty combo box moves its
    // index from -1 to 0 and emits currentIndexChanged, which would run followSignIn while the
    // rest of the window is still unbuilt.
    connect(ComboBoxSignIn, &QComboBox::currentIndexChanged, this, [this] { followSignIn(); });
    return Panel1;
}

// Mailbox area, right.
QWidget* TAppForm::buildMailboxArea() {
    PageControl1 = named(new QTabWidget, "PageControl1");
    TabSheet1 = named(new QWidget, "TabSheet1");
    auto* tab = new QVBoxLayout(TabSheet1);
    tab->setContentsMargins(4, 4, 4, 4);
    Label8 = named(new QLabel(QStringLiteral("Not connected")), "Label8");
    Label8->setEnabled(false);   // drawn greyed
    Label8->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ListView1 = named(new QTreeWidget, "ListView1");
    ListView1->setColumnCount(2);
    ListView1->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Emails")});
    ListView1->setColumnWidth(0, 150);
    ListView1->setColumnWidth(1, 80);
    ListView1->setRootIsDecorated(false);
    // Lets the view measure one row and use that height for the others, which keeps a long list
    // quick. It holds only while the rows really are equally high, so an item with a taller font
    // or icon would need this switched off.
    ListView1->setUniformRowHeights(true);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setAlternatingRowColors(false);
    // Grid lines; a style sheet on items also takes over the selection colours.
    ListView1->setStyleSheet(QStringLiteral(
        "QTreeWidget::item { border-right: 1px solid #d8d8d8; border-bottom: 1px solid #d8d8d8; }"
        "QTreeWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }"));
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
    // The list starts hidden, and a hidden widget takes no room in the layout, so the greyed label
    // has the tab to itself at first.
    ListView1->hide();
    tab->addWidget(Label8);
    tab->addWidget(ListView1, 1);
    PageControl1->addTab(TabSheet1, QStringLiteral("Mailboxes"));

    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    CheckAll1 = named(PopupMenu1->addAction(QStringLiteral("Check All")), "CheckAll1");
    UncheckAll1 = named(PopupMenu1->addAction(QStringLiteral("Uncheck All")), "UncheckAll1");
    connect(CheckAll1, &QAction::triggered, this, &TAppForm::CheckAll1Click);
    connect(UncheckAll1, &QAction::triggered, this, &TAppForm::UncheckAll1Click);
    // A scroll area reports this position in the coordinates of its viewport, which begins below
    // the header. Mapping through ListView1 itself would open the menu too high by the height of
    // the header. popup returns at once, and the choice arrives later through the triggered
    // signals connected above.
    connect(ListView1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->popup(ListView1->viewport()->mapToGlobal(at)); });
    return PageControl1;
}

// Advanced panel, hidden at every start.
QWidget* TAppForm::buildAdvancedPanel() {
    Panel3 = named(new QWidget, "Panel3");
    // As tall as its fields need (no explicit minimum, so the layout sets it), never less
    // than the described height: no field is cut at any font size.
    Panel3->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* advanced = new QVBoxLayout(Panel3);
    advanced->setContentsMargins(8, 4, 8, 4);
    advanced->addStrut(kAdvancedPanelHeight - 8);   // less the margins: the described height at least
    GroupBox1 = named(new QGroupBox(QStringLiteral("Advanced Options")), "GroupBox1");
    auto* options = new QGridLayout(GroupBox1);
    // Both ends of the range share these bounds, so the spin box itself refuses a number outside 1
    // to 999999999. With keyboard tracking on, valueChanged is emitted while digits are being
    // typed and not only when the field is left: typing 250 reports 2, 25 and 250.
    auto rangeSpin = [](const char* name, int value) {
        auto* spin = named(new QSpinBox, name);
        spin->setRange(app::kRangeMin, app::kRangeMax);
        spin->setValue(value);
        spin->setKeyboardTracking(true);
        return spin;
    };
    SpinEditStart = rangeSpin("SpinEditStart", app::kRangeMin);
    SpinEditStop = rangeSpin("SpinEditStop", app::kRangeMax);
    options->addWidget(new QLabel(QStringLiteral("Download Range:")), 0, 0, 1, 2);
    options->addWidget(new QLabel(QStringLiteral("Start")), 1, 0);
    options->addWidget(SpinEditStart, 1, 1);
    options->addWidget(new QLabel(QStringLiteral("Stop")), 1, 2);
    options->addWidget(SpinEditStop, 1, 3);
    options->addWidget(new QLabel(QStringLiteral("Filename Style:")), 2, 0, 1, 4);
    // Two rows of three buttons, each two grid columns wide. For i = 4 the button is RadioButton5
    // with the caption of kStyleChoices[4], in row 3 + 4 / 3 = 4 and column (4 % 3) * 2 = 2.
    for (int i = 0; i < int(kStyleButtons.size()); ++i) {
        // A reference to the member itself, so the assignment below fills RadioButton1 to
        // RadioButton6 and not a local copy.
        QRadioButton*& button = this->*kStyleButtons[i];
        // The temporary byte array with the name lives until the end of this statement, and named
        // has made its own QString from it by then.
        button = named(new QRadioButton(download::kStyleChoices[i].caption),
                       QStringLiteral("RadioButton%1").arg(i + 1).toLatin1().constData());
        options->addWidget(button, 3 + i / 3, (i % 3) * 2, 1, 2);
    }
    // The six buttons have GroupBox1 as their common parent, so Qt keeps them exclusive without a
    // button group. One must be ticked from the start, because clicking can move the tick but not
    // clear it.
    RadioButton1->setChecked(true);
    CheckBox3 = named(new QCheckBox(QStringLiteral("Fetch one message at a time")), "CheckBox3");
    CheckBox3->setToolTip(QStringLiteral("For servers that mishandle several requests in flight"));
    // Shares row 0 with the "Download Range:" caption, which covers columns 0 and 1, so the option
    // costs no row of its own.
    options->addWidget(CheckBox3, 0, 2, 1, 4);
    // Like the style, both apply whether the panel is shown or not.
    CheckBox4 = named(new QCheckBox(QStringLiteral("Leave messages unread")), "CheckBox4");
    // The start states of the option boxes repeat the defaults in app::flags. Leaving unread, the
    // public lookup, fetching each message once and reconnecting are on; fetching one at a time
    // and skipping downloaded messages are off. A default changed in one place has to be changed
    // in the other, or the window and the settings rules disagree.
    CheckBox4->setChecked(true);
    CheckBox4->setToolTip(QStringLiteral("Open mailboxes read-only: no flag changes on the server"));

    CheckBox5 = named(new QCheckBox(QStringLiteral("Skip messages already downloaded")), "CheckBox5");
    CheckBox5->setToolTip(QStringLiteral("Fetch only messages whose file is not in the mailbox's folder"));
    // A row of their own under the styles, so showing the panel never widens the window.
    CheckBoxPublicLookup =
        named(new QCheckBox(QStringLiteral("Ask the public ISP database for settings")), "CheckBoxPublicLookup");
    CheckBoxPublicLookup->setChecked(true);
    CheckBoxPublicLookup->setToolTip(
        QStringLiteral("Sends the address's domain to autoconfig.thunderbird.net when the provider publishes nothing"));
    CheckBoxLinkDuplicates =
        named(new QCheckBox(QStringLiteral("Download each message once")), "CheckBoxLinkDuplicates");
    CheckBoxLinkDuplicates->setChecked(true);
    CheckBoxLinkDuplicates->setToolTip(QString::fromUtf8(kLinkDuplicatesTip));
    // A nested row across all six grid columns lets each box be as wide as its caption. Placed in
    // the grid directly, the long captions would stretch the columns that the spin boxes and
    // styles above also use. The trailing stretch packs the boxes to the left.
    auto* backupRow = new QHBoxLayout;
    backupRow->addWidget(CheckBox4);
    backupRow->addWidget(CheckBox5);
    backupRow->addStretch(1);
    options->addLayout(backupRow, 5, 0, 1, 6);
    auto* lastRow = new QHBoxLayout;
    lastRow->addWidget(CheckBoxPublicLookup);
    lastRow->addWidget(CheckBoxLinkDuplicates);
    lastRow->addStretch(1);
    options->addLayout(lastRow, 6, 0, 1, 6);
    CheckBoxReconnect =
        named(new QCheckBox(QStringLiteral("Reconnect when the connection drops")), "CheckBoxReconnect");
    CheckBoxReconnect->setChecked(true);
    CheckBoxReconnect->setToolTip(
        QStringLiteral("Connect again and carry on with the messages not yet saved, up to 5 attempts in a row"));
    options->addWidget(CheckBoxReconnect, 7, 0, 1, 6);
    // Has to follow the last option added to the box, because it sets the font on the children
    // present at that moment. A field added after it would show the bold font of the group box.
    applyGroupBoxFont();
    advanced->addWidget(GroupBox1);
    Panel3->hide();
    return Panel3;
}

QWidget* TAppForm::buildButtonPanel() {
    Panel2 = named(new QWidget, "Panel2");
    Panel2->setMinimumHeight(kButtonPanelHeight);
    Panel2->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* buttons = new QHBoxLayout(Panel2);
    buttons->setContentsMargins(8, 0, 8, 0);
    Button1 = named(new QPushButton(images::icon(images::Connect), QStringLiteral("Connect")), "Button1");
    // 281 is the account panel's 297 less its margins of 8 on both sides, and this panel has the
    // same left margin, so at the default font the button lines up with the fields above it. A
    // change to kAccountPanelWidth does not reach this number. Button2 takes the remaining width
    // through its stretch.
    Button1->setMinimumSize(281, 25);
    Button1->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    Button2 = named(new QPushButton(images::icon(images::BoxIn), QStringLiteral("Start Download")), "Button2");
    Button2->setMinimumHeight(25);
    Button2->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // More than looks: keyPressEvent tests this state to decide whether Enter starts the download
    // or connects.
    Button2->setEnabled(false);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2, 1);
    connect(Button1, &QPushButton::clicked, this, &TAppForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TAppForm::Button2Click);
    return Panel2;
}

void TAppForm::buildStatusBar() {
    StatusBar1 = named(new QStatusBar, "StatusBar1");
    StatusBar1->setMinimumHeight(kStatusBarHeight);
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel = named(new StatusLabel, "StatusPanel");
    StatusBar1->addWidget(StatusPanel, 1);   // one text panel spanning the whole bar
    connect(StatusPanel, &QLabel::linkActivated, this,
            [this](const QString& address) { (void)m_desktop.openAddress(address); });
    ProgressBar1 = named(new QProgressBar, "ProgressBar1");
    ProgressBar1->setMinimumWidth(300);
    ProgressBar1->setTextVisible(true);
    ProgressBar1->hide();
    // Permanent widgets stand at the right end of the bar, and while this one is hidden the status
    // text has the full width. Once shown, it takes at least 300 pixels from that text.
    StatusBar1->addPermanentWidget(ProgressBar1);
    setStatusBar(StatusBar1);
}

// Screen order is tab order.
void TAppForm::setScreenTabOrder() {
    QWidget* const order[] = {EditEmail,
                              Edit3,
                              ComboBoxSignIn,
                              CheckBox1,
                              CheckBox2,
                              Edit1,
                              SpinEdit1,
                              ComboBox1,
                              ComboBox2,
                              Edit2,
                              Edit4,
                              Button3,
                              ListView1,
                              SpinEditStart,
                              SpinEditStop,
                              RadioButton1,
                              RadioButton2,
                              RadioButton3,
                              RadioButton4,
                              RadioButton5,
                              RadioButton6,
                              CheckBox3,
                              CheckBox4,
                              CheckBox5,
                              CheckBoxPublicLookup,
                              CheckBoxReconnect,
                              CheckBoxLinkDuplicates,
                              Button1,
                              Button2};
    // Links each control to the one before it, 28 links for the 29 entries, so a new control
    // belongs in the list at its place on the screen. Hidden and disabled controls are listed too:
    // Qt passes over them when Tab is pressed, and they fall into place once they are shown or
    // enabled.
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TAppForm::buildMenu() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("MainMenu1"));
    // Mnemonics (Alt+F, ...); the captions read as described.
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    Exit1 = named(file->addAction(images::icon(images::Exit), QStringLiteral("Exit")), "Exit1");
    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    AdvancedOptions1 = named(view->addAction(QStringLiteral("Advanced Options")), "AdvancedOptions1");
    AdvancedOptions1->setCheckable(true);
    QMenu* settings = bar->addMenu(QStringLiteral("&Settings"));
    ResettoDefaults1 = named(settings->addAction(QStringLiteral("Reset to Defaults")), "ResettoDefaults1");
    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    Help2 = named(help->addAction(images::icon(images::Help), QStringLiteral("Online Help")), "Help2");
    Help2->setShortcut(QKeySequence(Qt::Key_F1));
    Help2->setShortcutContext(Qt::WindowShortcut);   // F1 from any control of the window
    // The window owns the shortcut as well, so F1 does not depend on the menu entry alone.
    addAction(Help2);
    N1 = named(help->addSeparator(), "N1");
    UpdateNotifications1 = named(help->addAction(QStringLiteral("Update Notifications")), "UpdateNotifications1");
    UpdateNotifications1->setCheckable(true);
    UpdateNotifications1->setChecked(true);
    UpdateNotifications1->setEnabled(false);
    UpdateNotifications1->setVisible(false);
    UpdateNotificationsBar = named(help->addSeparator(), "UpdateNotificationsBar");
    UpdateNotificationsBar->setVisible(false);
    SendFeedback1 =
        named(help->addAction(images::icon(images::Feedback), QStringLiteral("Send Feedback...")), "SendFeedback1");
    About1 = named(help->addAction(images::icon(images::About), QStringLiteral("About...")), "About1");

    connect(Exit1, &QAction::triggered, this, &TAppForm::Exit1Click);
    // Checkable: Qt flips the tick before triggered; the handler owns the flip, so undo Qt's.
    connect(AdvancedOptions1, &QAction::triggered, this, [this] {
        // Starting unticked, Qt ticks the entry, this line unticks it, and the handler ticks it
        // again and shows the panel. Without this line the handler would undo Qt's tick and hide
        // the panel instead. setChecked emits toggled but not triggered, so the slot does not call
        // itself.
        AdvancedOptions1->setChecked(!AdvancedOptions1->isChecked());
        AdvancedOptions1Click();
    });
    connect(ResettoDefaults1, &QAction::triggered, this, &TAppForm::ResettoDefaults1Click);
    connect(Help2, &QAction::triggered, this, &TAppForm::Help2Click);
    connect(UpdateNotifications1, &QAction::triggered, this, &TAppForm::UpdateNotifications1Click);
    connect(SendFeedback1, &QAction::triggered, this, &TAppForm::SendFeedback1Click);
    connect(About1, &QAction::triggered, this, &TAppForm::About1Click);

    // F10 opens the first menu, as on the desktops this window comes from.
    auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), this);
    connect(menuKey, &QShortcut::activated, this, [this, file] {
        // The bar gets the focus first, so that the arrow keys and Esc go to the menu once it is
        // open.
        menuBar()->setFocus(Qt::MenuBarFocusReason);
        menuBar()->setActiveAction(file->menuAction());
    });
    // Esc ends a settings lookup, a connect or a browser sign-in that waits; a download stops
    // only by Disconnect. One shortcut: two on one key would both stay silent as ambiguous.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        cancelLookup(false);
        if (m_connecting)
            stopWaiting();
    });

    TimerChecker = named(new QTimer(this), "TimerChecker");
    // Only configured here. FormCreate starts the timer, so no tick arrives while the window is
    // still being set up.
    TimerChecker->setInterval(1000);
    connect(TimerChecker, &QTimer::timeout, this, &TAppForm::TimerCheckerTimer);
}

void TAppForm::FormCreate() {
    try {
        m_identity = platform::LoadAppIdentity();
    } catch (const platform::Error& e) {
        QuarvelApplication::showGeneralError(e.userText, this);   // the identity stays empty
    }
    setWindowTitle(m_identity.AppTitle);
    // The source works on the client made in the constructor, so both use the same connection.
    messageSource = std::make_unique<download::ImapMessageSource>(*IdIMAP41);
    Edit4->setText(platform::desktopFolder());   // before its change handler is attached
    setUpSettings();
    // Read after setUpSettings, so that a folder put into Edit4 there is the one remembered, and
    // not the Desktop folder set just before.
    m_rememberedFolder = Edit4->text();   // typing into Edit4 later does not move the folder dialog
    // resize counts the area inside the frame, and the menu bar is part of it: with a bar 22
    // pixels high the window becomes 550 by 534.
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    // The available area leaves out desktop panels, and the size must be final before this step
    // because rect().center() is half of it. On an available area of 1920 by 1040 at the origin, a
    // window of 550 by 534 gives 959 - 274 = 685 and 519 - 266 = 253. Without a screen the window
    // system picks the place.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    TimerChecker->start();
}

void TAppForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The null test is for the constructor: its setFont call already sends a FontChange, before
    // buildAdvancedPanel has made the box.
    if (event->type() == QEvent::FontChange && GroupBox1)
        applyGroupBoxFont();   // a new window font, a larger one included, reaches the panel too
}

void TAppForm::applyGroupBoxFont() {
    // The caption is bold; the fields in the box keep the window's font (each is set, or
    // they would take the box's bold one).
    QFont bold = font();
    bold.setBold(true);
    GroupBox1->setFont(bold);
    // Direct children are enough. Layouts are not widgets, so the check boxes in the nested rows
    // are children of the box as well. The inner parts of a spin box take their font from the spin
    // box.
    for (QWidget* child : GroupBox1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->setFont(font());
}

void TAppForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    placeStatusBarLowest();
}

void TAppForm::placeStatusBarLowest() {
    // QMainWindow always lays its status bar out below the central widget, which holds
    // the advanced and button panels; nothing to move, only a layout pass to settle.
    StatusBar1->raise();
    if (QLayout* l = layout())
        l->activate();
}

void TAppForm::setStatusText(const QString& text) {
    StatusPanel->setFullText(text);
}

QString TAppForm::statusText() const {
    return StatusPanel->fullText();
}

// Qt keeps override cursors on a stack, so each call with true needs exactly one with false, on
// error paths too. Two calls with true and one with false would leave the busy cursor showing.
void TAppForm::setBusy(bool busy) {
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);   // arrow with hourglass
    else
        QApplication::restoreOverrideCursor();
}

// This handles user input too, so button slots, key presses and even closeEvent can run inside the
// call. A caller must expect the flags and controls to have changed when it returns, and should
// check again whether it was told to stop.
void TAppForm::pumpEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TAppForm::Exit1Click() {
    // Ends at once: the loop stops and the window goes without its close handler (no LOGOUT).
    m_exiting = true;
    // exit only asks the event loops to end and then returns, so handlers still on the stack run
    // to their end. The flag is set first so that a close event arriving in the meantime is
    // accepted at once.
    QCoreApplication::exit(0);
}

void TAppForm::AdvancedOptions1Click() {
    AdvancedOptions1->setChecked(!AdvancedOptions1->isChecked());
    const bool shown = AdvancedOptions1->isChecked();
    // Saved before the panel becomes visible, since showing it can already enlarge the window.
    // This is the size that hiding the panel goes back to.
    if (shown)
        m_sizeWithoutPanel = size();
    Panel3->setVisible(shown);
    // Without this pass minimumSizeHint could still answer for the old layout. With a size of 550
    // by 534 and a new minimum of 550 by 600, expandedTo gives 550 by 600, and hiding the panel
    // returns to 550 by 534.
    centralWidget()->layout()->activate();   // the minimum with or without the panel, now
    placeStatusBarLowest();
    // The upper panels give up or take back the room and the window keeps its size, unless
    // the fields cannot fit in it (a large font): then it grows, and shrinks back on hiding.
    resize(shown ? m_sizeWithoutPanel.expandedTo(minimumSizeHint()) : m_sizeWithoutPanel);
}

void TAppForm::Help2Click() {
    (void)m_desktop.openAddress(platform::makerHelpAddress(m_identity.ProductName));   // failures ignored
}

void TAppForm::CheckAll1Click() {
    // The list is flat, so the top-level items are all there is to visit, and the tick belongs to
    // column 0, beside the name.
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
        ListView1->topLevelItem(i)->setCheckState(0, Qt::Checked);
}

void TAppForm::UncheckAll1Click() {
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
        ListView1->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}

// There are three ways out. After Exit the window goes without FormClose. During a run the close
// is refused, and a yes to the question sets m_quitAfterRun and stops the wait, so the window
// closes only after the run has unwound. Otherwise a connect in progress is stopped without
// asking, FormClose runs and the window closes.
void TAppForm::closeEvent(QCloseEvent* event) {
    if (m_exiting) {
        event->accept();
        return;
    }
    if (m_running) {
        // The run unwinds first; it then closes the window and ends the program itself.
        event->ignore();
        // Once the answer was yes, further clicks on the close button are ignored without asking
        // again while the run unwinds. After a no the flag stays unset, so the run goes on and the
        // next attempt asks afresh.
        if (!m_quitAfterRun &&
            m_desktop.askYesNo(m_identity.AppTitle, QStringLiteral("A download is running. Stop it and quit?"))) {
            m_quitAfterRun = true;
            stopWaiting();
        }
        return;
    }
    if (m_connecting)
        stopWaiting();
    FormClose();
    event->accept();
}

void TAppForm::keyPressEvent(QKeyEvent* event) {
    // Reaches the window when the focused control has no use for the key (fields, boxes,
    // lists pass Enter on), as a dialog's default button takes it.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The download comes first: when it can start, Enter starts it, even if Button1 could be
        // pressed too.
        if (Button2->isEnabled()) {
            Button2->click();
            return;
        }
        // The caption serves as the state here. When it reads anything but "Connect", Enter leaves
        // the button alone, so it cannot drop a connection by accident. Rewording the caption or
        // adding a mnemonic "&" to it would silently end this use of Enter.
        if (!waiting() && Button1->text() == QLatin1String("Connect")) {
            Button1->click();
            return;
        }
    }
    // Other keys, and Enter when neither button applies, go to the base class, which leaves them
    // unhandled by default.
    QMainWindow::keyPressEvent(event);
}

// Gives screen readers a name and a description for the controls listed. The names are needed most
// where a control has no text of its own, such as a field whose caption is a separate label or a
// button with only an icon. The two main buttons carry no name here.
void TAppForm::describeControls() {
    const struct {
        QWidget* control;
        const char* name;
        const char* description;
    } kControls[] = {
        {EditEmail, "Email", "The account's e-mail address; the server settings are guessed from it"},
        {Edit3, "Password", "The account's password or app password"},
        {ComboBoxSignIn, "Sign-in", "Password, or Browser to sign in at the provider's page"},
        {CheckBox1, "Save Password", "Keep the password, protected, for the next start"},
        {CheckBox2, "Manual Setup", "Type the server settings instead of guessing them from the address"},
        {Edit1, "IMAP Server", "Host name of the IMAP server"},
        {SpinEdit1, "Server Port", "TCP port of the IMAP server"},
        {ComboBox1, "TLS", "How the connection is encrypted"},
        {ComboBox2, "SSL", "Which TLS protocol versions may be used"},
        {Edit2, "Username", "The name to sign in with"},
        {Edit4, "Directory", "The folder the messages are saved to, one folder per mailbox"},
        {Button3, "Change Destination Folder", "Choose the folder the messages are saved to"},
        {PageControl1, "Mailboxes", "The mailboxes of the account"},
        {ListView1, "Mailboxes", "Tick the mailboxes to download; each row shows its number of messages"},
        {SpinEditStart, "Download Range Start", "The first message number to download"},
        {SpinEditStop, "Download Range Stop", "The last message number to download"},
        {RadioButton1, "ID.eml", "Name each file by its message number"},
        {RadioButton2, "Subject.eml", "Name each file by its subject"},
        {RadioButton3, "Datetime.eml", "Name each file by its date and time"},
        {RadioButton4, "ID Datetime Subject.eml", "Name each file by number, date and time, and subject"},
        {RadioButton5, "ID Subject.eml", "Name each file by number and subject"},
        {RadioButton6, "ID Datetime.eml", "Name each file by number, date and time"},
        {CheckBox3, "Fetch one message at a time", "For servers that mishandle several requests in flight"},
        {CheckBox4, "Leave messages unread", "Open mailboxes read-only: no flag changes on the server"},
        {CheckBox5, "Skip messages already downloaded",
         "Fetch only messages whose file is not in the mailbox's folder"},
        {CheckBoxReconnect, "Reconnect when the connection drops",
         "Connect again and carry on with the messages not yet saved, up to 5 attempts in a row"},
        {CheckBoxLinkDuplicates, "Download each message once", kLinkDuplicatesTip},
        {Button1, nullptr, "Connect to the server and list its mailboxes; Disconnect also stops what waits"},
        {Button2, nullptr, "Save the ticked mailboxes' messages as files"},
        {StatusPanel, "Status", "What the program is doing"},
        {ProgressBar1, "Download progress", "Messages and bytes done, rate and time left"},
    };
    for (const auto& c : kControls) {
        if (c.name)   // else the caption, which changes with the state
            c.control->setAccessibleName(QString::fromUtf8(c.name));
        // Set once and not updated later, so a text must fit all states of its control: Button1's
        // description covers both Connect and Disconnect.
        c.control->setAccessibleDescription(QString::fromUtf8(c.description));
    }
}

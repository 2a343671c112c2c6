/*
 * Carries out the program's requests to the desktop by passing them on to platform functions, the
 * application's error box, the folder dialog or a new process. Just the yes/no question is built
 * here, with its own button order. The owner window is held in a QPointer, so after that window is
 * destroyed the boxes open without an owner instead of using a dangling pointer.
 */
#include "app/ui/WindowDesktop.h"

#include "app/ui/Application.h"
#include "download/ui/DownloadDialogs.h"
#include "platform/KnownFolders.h"
#include "platform/OpenUrl.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QProcess>
#include <QProxyStyle>
#include <QPushButton>

namespace {

// Keeps "Yes" before "No" on every desktop; some lay a button box out the other way round.
class YesFirstStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // Overrides this one hint; the rest of the look stays that of the desktop's own style.
        if (hint == QStyle::SH_DialogButtonLayout)
            return QDialogButtonBox::WinLayout;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

}   // namespace

bool WindowDesktop::openAddress(const QString& address) {
    return platform::openUrl(address);
}

bool WindowDesktop::openFile(const QString& path) {
    return platform::openLocalFile(path);
}

bool WindowDesktop::askYesNo(const QString& caption, const QString& text) {
    YesFirstStyle order;   // outlives the box that uses it
    QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, m_owner.data());
    box.setObjectName(QStringLiteral("QuestionBox"));
    box.setTextFormat(Qt::PlainText);
    if (auto* buttons = box.findChild<QDialogButtonBox*>())
        buttons->setStyle(&order);   // before the buttons exist: they are laid out with it
    QPushButton* yes = box.addButton(QStringLiteral("Yes"), QMessageBox::YesRole);
    box.addButton(QStringLiteral("No"), QMessageBox::NoRole);
    box.setDefaultButton(yes);
    box.exec();
    // Esc or the close box does not click "Yes", so dismissing the question counts as a no.
    return box.clickedButton() == yes;
}

void WindowDesktop::reportError(const QString& text) {
    QuarvelApplication::showGeneralError(text, m_owner.data());
}

QString WindowDesktop::chooseFolder(const QString& start) {
    return download::ui::chooseDestinationFolder(m_owner.data(), start);
}

// Starts the new process without arguments and tells whether it started; ending the current one is
// left to the caller.
bool WindowDesktop::restartProgram() {
    return QProcess::startDetached(platform::applicationFilePath(), QStringList());
}

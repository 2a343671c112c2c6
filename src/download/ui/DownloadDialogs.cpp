/*
 * Builds and runs the modal Qt dialogs of a download. The folder chooser is split into building
 * and running, with one function that does both; the message box takes optional details and an
 * optional extra button. Each dialog blocks in exec, and its result is read only after that
 * returns.
 */
#include "download/ui/DownloadDialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace download::ui {

std::unique_ptr<QFileDialog> makeDestinationFolderDialog(QWidget* parent, const QString& startFolder) {
    auto dialog = std::make_unique<QFileDialog>(parent, QStringLiteral("Select folder:"), startFolder);
    dialog->setObjectName(QStringLiteral("SelectFolderDialog"));
    dialog->setFileMode(QFileDialog::Directory);   // the chosen folder must exist
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    return dialog;
}

QString runFolderDialog(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // value(0) gives an empty text for an empty list, where indexing would be out of bounds.
    return dialog.selectedFiles().value(0);
}

QString chooseDestinationFolder(QWidget* parent, const QString& startFolder) {
    const std::unique_ptr<QFileDialog> dialog = makeDestinationFolderDialog(parent, startFolder);
    return runFolderDialog(*dialog);
}

void showDownloadBox(QWidget* parent, const QString& text, const QString& caption, BoxIcon icon, const QString& details,
                     const std::function<void()>& openFolder) {
    const QMessageBox::Icon shown = icon == BoxIcon::Warning ? QMessageBox::Warning
                                    : icon == BoxIcon::Error ? QMessageBox::Critical
                                                             : QMessageBox::Information;
    QString lines = text;
    // Each CR becomes one LF, so text with CR LF endings would show an empty line after every
    // line.
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));   // a label breaks lines only at LF
    QMessageBox box(shown, caption, lines, QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("DownloadMessageBox"));
    // Otherwise Qt may take text that looks like markup for rich text and not show it as written.
    box.setTextFormat(Qt::PlainText);
    if (!details.isEmpty()) {
        QString detailLines = details;
        detailLines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        box.setDetailedText(detailLines);
    }
    QPushButton* open = nullptr;
    if (openFolder) {
        open = box.addButton(QStringLiteral("Open Folder"), QMessageBox::ActionRole);
        open->setObjectName(QStringLiteral("ButtonOpenFolder"));
    }
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    // The handler runs after the box has closed, so it never works underneath a modal window.
    // Without a handler, open stays null and the click is not looked at.
    if (open && box.clickedButton() == open)
        openFolder();
}

}   // namespace download::ui

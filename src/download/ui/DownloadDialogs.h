#pragma once
// The dialogs of the download: choosing the destination folder and the run's message boxes.

#include "download/DownloadRun.h"

#include <QString>

#include <functional>
#include <memory>

class QFileDialog;
class QWidget;

namespace download::ui {

// The platform's folder dialog, titled "Select folder:", opening at startFolder; existing
// folders only. Built apart from running it, so that it can be looked at before it shows.
std::unique_ptr<QFileDialog> makeDestinationFolderDialog(QWidget* parent, const QString& startFolder);
// Runs the folder dialog modally: the chosen folder, or an empty text on Cancel.
QString runFolderDialog(QFileDialog& dialog);
// Both of the above: what the folder button does.
QString chooseDestinationFolder(QWidget* parent, const QString& startFolder);

// A modal box with one OK button; the run's CR line breaks are shown as line breaks.
// Non-empty details add the box's "Show Details..." button with them, the text unchanged.
// openFolder adds an "Open Folder" button that runs it (and closes the box).
void showDownloadBox(QWidget* parent, const QString& text, const QString& caption, BoxIcon icon,
                     const QString& details = QString(), const std::function<void()>& openFolder = {});

}   // namespace download::ui

#pragma once
// The dialogs of the download: choosing the destination folder and the run's message boxes.

#include "download/DownloadRun.h"

#include <QString>

class QWidget;

namespace download::ui {

// The platform's folder dialog, titled "Select folder:", opening at startFolder; existing
// folders only. Returns the chosen folder, or an empty text on Cancel.
QString chooseDestinationFolder(QWidget* parent, const QString& startFolder);

// A modal box with one OK button; the run's CR line breaks are shown as line breaks.
// Non-empty details add the box's "Show Details..." button with them, the text unchanged.
void showDownloadBox(QWidget* parent, const QString& text, const QString& caption, BoxIcon icon,
                     const QString& details = QString());

}  // namespace download::ui

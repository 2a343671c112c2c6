#pragma once
// The real desktop: the system's handlers for addresses and files, Qt's boxes and folder
// dialog owned by the main window, and a new process of this program for a restart.

#include "platform/Desktop.h"

#include <QPointer>
#include <QWidget>

class WindowDesktop final : public platform::Desktop {
public:
    // The window that owns the boxes and the dialog; none: they have no owner.
    void setOwner(QWidget* owner) { m_owner = owner; }

    bool openAddress(const QString& address) override;
    bool openFile(const QString& path) override;
    bool askYesNo(const QString& caption, const QString& text) override;
    void reportError(const QString& text) override;
    QString chooseFolder(const QString& start) override;
    bool restartProgram() override;

private:
    QPointer<QWidget> m_owner;
};

#pragma once
// The desktop that window tests give: every action is recorded and answered at once, with
// no box, browser or new process. A test gives an action its own answer where it needs one.

#include "platform/Desktop.h"

#include <QStringList>

#include <functional>

namespace testsupport {

class FakeDesktop final : public platform::Desktop {
public:
    bool openAddress(const QString& address) override {
        addresses << address;
        return onOpenAddress ? onOpenAddress(address) : true;
    }
    bool openFile(const QString& path) override {
        files << path;
        return onOpenFile ? onOpenFile(path) : true;
    }
    bool askYesNo(const QString& caption, const QString& text) override {
        questions << caption + QLatin1Char('|') + text;
        return onAskYesNo ? onAskYesNo(caption, text) : answerYes;
    }
    void reportError(const QString& text) override {
        reports << text;
        if (onReportError)
            onReportError(text);
    }
    QString chooseFolder(const QString& start) override {
        folderStarts << start;
        return onChooseFolder ? onChooseFolder(start) : QString();
    }
    bool restartProgram() override {
        ++restarts;
        return onRestartProgram ? onRestartProgram() : true;
    }

    // What was asked, in order.
    QStringList addresses, files, questions, reports, folderStarts;
    int restarts = 0;
    bool answerYes = false;
    // Answers of a test's own; empty: the recorded defaults above.
    std::function<bool(const QString&)> onOpenAddress;
    std::function<bool(const QString&)> onOpenFile;
    std::function<bool(const QString& caption, const QString& text)> onAskYesNo;
    std::function<void(const QString&)> onReportError;
    std::function<QString(const QString&)> onChooseFolder;
    std::function<bool()> onRestartProgram;
};

}   // namespace testsupport

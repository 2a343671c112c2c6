#pragma once
// What a window needs from the desktop around it: open a page or a file, ask a question,
// report an error, choose a folder, start the program again. The window program gives
// the real one; window tests give a fake, so no box waits and nothing leaves the test.

#include <QString>

namespace platform {

class Desktop {
public:
    virtual ~Desktop() = default;
    // A web or mail address in the desktop's handler; false when nothing took it.
    virtual bool openAddress(const QString& address) = 0;
    // A local file in its default viewer; false when nothing took it.
    virtual bool openFile(const QString& path) = 0;
    // A modal question with "Yes" (first, the default) and "No"; true for Yes.
    virtual bool askYesNo(const QString& caption, const QString& text) = 0;
    // The general error report; the program keeps running.
    virtual void reportError(const QString& text) = 0;
    // The folder dialog opened at `start`: the chosen folder, empty on Cancel.
    virtual QString chooseFolder(const QString& start) = 0;
    // Starts a new instance of this program; false when it could not be started.
    virtual bool restartProgram() = 0;
};

}   // namespace platform

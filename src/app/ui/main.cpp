// The window program's entry: a named lock, the application, the main window, the loop.
#include "app/ui/AppForm.h"
#include "app/ui/Application.h"
#include "app/ui/Images.h"
#include "app/ui/WindowDesktop.h"
#include "platform/InstanceLock.h"

#include <memory>

int main(int argc, char** argv) {
    const platform::InstanceLock lock(QStringLiteral("ZELMARK_Quarvel"));   // held, never examined
    QuarvelApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarvel"));
    QApplication::setApplicationDisplayName(QString());   // the caption is the title alone
    QApplication::setWindowIcon(images::icon(images::Application));
    QApplication::setDesktopFileName(QStringLiteral(QUARVEL_APP_ID));
    QApplication::setQuitOnLastWindowClosed(true);

    WindowDesktop desktop;   // outlives the window
    const auto form = std::make_unique<TAppForm>(desktop);
    desktop.setOwner(form.get());
    QuarvelApplication::setReportTitle(form->identity().AppTitle);
    QuarvelApplication::setReportOwner(form.get());
    form->show();
    return app.exec();
}

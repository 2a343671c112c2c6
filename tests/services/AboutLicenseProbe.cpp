// Asks the About box's "License..." which file it would show for a program in the given
// folder (e.g. /usr/bin once the package is installed) and prints that file's path.
// Exit 0 when a file was found, 1 when the box would say it is missing, 2 on misuse.
#include <QApplication>
#include <QTextStream>

#include "services/ui/AboutBox.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout), err(stderr);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        err << "usage: about_license_probe PROGRAM_FOLDER\n";
        return 2;
    }
    const platform::TAppIdentity identity{QStringLiteral("ZELMARK"), QStringLiteral("Quarvel"),
                                          QStringLiteral("ZELMARK - Quarvel"), QStringLiteral("probe")};
    auto* box = new TAboutBox(identity);
    box->programFolder = args[1];
    QString shown, refused;
    box->openFile = [&shown](const QString& path) {
        shown = path;
        return true;
    };
    box->showErrorBox = [&refused](const QString& caption, const QString& text) {
        refused = caption + QStringLiteral(": ") + text;
    };
    box->LicensePrivacyPolicy1->trigger();
    delete box;
    if (shown.isEmpty()) {
        err << "About box: " << refused << '\n';
        return 1;
    }
    out << shown << '\n';
    return 0;
}

// Asks the About box's "License..." which file it would show for a program in the given
// folder (e.g. /usr/bin once the package is installed) and prints that file's path.
// Exit 0 when a file was found, 1 when the box would say it is missing, 2 on misuse.
#include <QApplication>
#include <QTextStream>

#include "services/ui/AboutBox.h"

namespace {

// Notes the file the box would open; anything else is not asked of it here.
class ProbeDesktop final : public platform::Desktop {
public:
    bool openAddress(const QString&) override { return false; }
    bool openFile(const QString& path) override {
        shown = path;
        return true;
    }
    bool askYesNo(const QString&, const QString&) override { return false; }
    void reportError(const QString&) override {}
    QString chooseFolder(const QString&) override { return QString(); }
    bool restartProgram() override { return false; }
    QString shown;
};

}   // namespace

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
    ProbeDesktop desktop;
    QString refused;
    AboutBoxSetup setup;
    setup.programFolder = args[1];
    setup.showErrorBox = [&refused](QWidget*, const QString& caption, const QString& text) {
        refused = caption + QStringLiteral(": ") + text;
    };
    auto* box = new TAboutBox(identity, desktop, nullptr, setup);
    box->LicensePrivacyPolicy1->trigger();
    delete box;
    if (desktop.shown.isEmpty()) {
        err << "About box: " << refused << '\n';
        return 1;
    }
    out << desktop.shown << '\n';
    return 0;
}

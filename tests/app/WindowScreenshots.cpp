// Draws the main window and its boxes into PNG files for the README: run by
// scripts/screenshots.sh under a virtual display, once per scale. Not a test.
#include "app/ui/AppForm.h"
#include "app/ui/SignInDialogs.h"
#include "app/ui/StatusLabel.h"
#include "download/ui/DownloadDialogs.h"

#include "DialogCloser.h"
#include "FakeDesktop.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <cstdio>
#include <optional>

namespace {

// The result is returned rather than ending the run, so one failed picture is reported on stderr
// and the remaining ones are still drawn. QPixmap picks the image format from the file ending,
// here .png.
bool save(QWidget& widget, const QString& path) {
    // Delivers waiting layout and paint events, so the grab shows the widget after the latest
    // change to its texts or visibility.
    QApplication::processEvents();
    const bool ok = widget.grab().save(path);
    std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

}   // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;   // settings and key file of a throwaway user
    // The three variables are set before QApplication and the form are built, so whatever reads
    // them while starting gets the throwaway folder and not the caller's own settings.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());   // private (0700), as the desktop's is
    QApplication app(argc, argv);
    // Counted after QApplication is built, because its constructor takes the options it knows,
    // such as -platform, out of argc and argv. What remains must be the program name, the folder
    // and the suffix.
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_screenshots OUTPUT_FOLDER SUFFIX\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QString suffix = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(folder);
    // With folder "out" and suffix "2x", "main-window" becomes out/main-window-2x.png.
    auto file = [&](const char* name) {
        return folder + QStringLiteral("/%1-%2.png").arg(QLatin1String(name), suffix);
    };
    // Gathers the outcome of the whole run: one failed picture or one unexpected box leaves it
    // false, and the exit code is then 1.
    bool ok = true;

    // A box nobody asked for (the window could not start as it should) is answered and
    // reported, so the pictures never wait on a click that cannot come.
    std::optional<testsupport::DialogCloser> unexpected;
    unexpected.emplace([&](QDialog& box) {
        const auto* message = qobject_cast<QMessageBox*>(&box);
        std::fprintf(stderr, "unexpected box: %s\n", qPrintable(message ? message->text() : box.windowTitle()));
        ok = false;
    });

    testsupport::FakeDesktop desktop;
    AppFormSetup setup;
    setup.settingsProgramFolder = home.path();
    // Names the local machine, so requests to this host do not leave it.
    setup.makerHost = QStringLiteral("127.0.0.1:1");
    TAppForm form(desktop, setup);
    form.EditEmail->setText(QStringLiteral("ann@example.org"));
    form.Edit3->setText(QStringLiteral("secret"));
    form.Edit4->setText(QStringLiteral("/home/ann/Mail backup"));
    // The look of a connected account, without a server.
    const struct {
        const char* name;
        int count;
        bool ticked;
    } kRows[] = {{"INBOX", 1204, true},        {"Sent", 311, true},     {"Drafts", 4, false},
                 {"Archive/2025", 2873, true}, {"Entwürfe", 12, false}, {"Trash", 57, false}};
    for (const auto& r : kRows) {
        auto* item = new QTreeWidgetItem(form.ListView1, {QString::fromUtf8(r.name), QString::number(r.count)});
        // Replaces the default flags as a whole: the check box stays usable, while the drag and
        // drop flags an item starts with are dropped.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(0, r.ticked ? Qt::Checked : Qt::Unchecked);
    }
    form.Label8->hide();
    form.ListView1->show();
    form.Button1->setText(QStringLiteral("Disconnect"));
    form.Button2->setEnabled(true);
    form.setStatusText(QStringLiteral("Connected"));
    form.show();
    ok &= save(form, file("main-window"));

    form.AdvancedOptions1->trigger();
    ok &= save(form, file("advanced-options"));
    form.AdvancedOptions1->trigger();

    // Shown with show(), which returns at once, so the picture can be taken here and the box
    // hidden again before the next one opens.
    SignInWaitBox wait(&form);
    wait.setState(QStringLiteral("Sign in in the browser window that has opened..."));
    wait.setAddress(
        QStringLiteral("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=0f1e2d3c"
                       "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A41523%2F"));
    wait.show();
    ok &= save(wait, file("sign-in-wait"));
    wait.hide();

    // The next box is expected. Left in place, this guard would report it and turn ok to false.
    unexpected.reset();
    // Set up before the box opens, since the picture is taken from within this callback. The
    // figures agree with each other: 97 written and 1107 already there make the 1204 on the
    // server.
    testsupport::DialogCloser closing([&](QDialog& box) { ok &= save(box, file("closing-box")); });
    download::ui::showDownloadBox(&form, QStringLiteral("Total Downloaded EML Files: 1342\rAlready there: 3048"),
                                  QStringLiteral("Finished"), download::BoxIcon::Information,
                                  QStringLiteral("INBOX: 1204 on the server, 97 written, 1107 already there, 0 not "
                                                 "downloaded"),
                                  [] {});
    return ok ? 0 : 1;
}

// main() for tests that create the main window: offscreen, and every window made with
// windowSetup() keeps its settings, key file and desktop in a throwaway folder, sends its
// maker-site requests to a closed port on 127.0.0.1 and looks no IMAP name up off the machine
// (nor any address's settings).
#include "FakeResolver.h"
#include "LocalHostLookup.h"
#include "WindowTestSetup.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
QString g_programFolder;   // set once by main(), before any test
}

AppFormSetup testsupport::windowSetup() {
    AppFormSetup setup;
    setup.settingsProgramFolder = g_programFolder;
    setup.makerHost = QStringLiteral("127.0.0.1:1");   // nothing listens there
    setup.transports = localTransports();
    setup.lookups = closedLookups();   // settings lookups find nothing, off the network
    return setup;
}

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid())
        return 3;
    for (const char* sub : {"config", "program", "Desktop"})
        QDir(home.path()).mkpath(QLatin1String(sub));
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    g_programFolder = home.path() + QStringLiteral("/program");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

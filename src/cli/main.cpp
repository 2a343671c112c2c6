// quarvel-cli: the window program's download from a terminal or a scheduled job.
#include "cli/Cli.h"
#include "platform/KnownFolders.h"
#include "platform/OpenUrl.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};

extern "C" void requestStop(int) {
    // The first signal stops the run at its next wait or between messages; a second one
    // ends the process at once.
    if (g_stop.exchange(true))
        ::_exit(1);
}

}   // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    QFile in, out, err;
    in.open(stdin, QIODevice::ReadOnly);
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    cli::Streams streams{in, out, err, ::isatty(STDERR_FILENO) == 1};

    cli::Surroundings surroundings;
    if (qEnvironmentVariableIsSet("QUARVEL_PASSWORD"))
        surroundings.passwordVariable = qEnvironmentVariable("QUARVEL_PASSWORD");
    surroundings.programFolder = platform::applicationFolder();
    surroundings.configFolder = platform::userConfigFolder();
    surroundings.desktopFolder = platform::desktopFolder();
    surroundings.executable = platform::applicationFilePath();
    surroundings.stop = &g_stop;
    // A desktop session: hand the sign-in address to its default browser, through the
    // desktop portal where there is one; xdg-open (whose command line other local users can
    // read) only without. Without a desktop the address is only printed, for the user to
    // open elsewhere.
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        surroundings.openBrowser = [](const QString& address) {
            return platform::openThroughPortal(address) ||
                   QProcess::startDetached(QStringLiteral("xdg-open"), {address});
        };

    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    return cli::run(arguments, streams, surroundings);
}

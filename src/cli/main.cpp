// Headless twin of the window program; the commands arrive with the download.
#include "platform/AppIdentity.h"
#include "platform/Error.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        try {
            const platform::TAppIdentity identity = platform::LoadAppIdentity();
            std::printf("%s %s\n", identity.ProductName.toUtf8().constData(), identity.AppVersion.toUtf8().constData());
            return 0;
        } catch (const platform::Error& e) {
            std::fprintf(stderr, "quarvel-cli: %s\n", e.what());
            return 4;
        }
    }
    std::fprintf(stderr, "usage: quarvel-cli --version\n");
    return 2;
}

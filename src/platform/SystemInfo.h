#pragma once
// Descriptions of the running system for the update request: the operating system and the
// user's locale tag.

#include <QByteArray>
#include <QLocale>
#include <QString>

namespace platform {

struct OsFacts {
    QString productName;   // PRETTY_NAME of os-release, e.g. "Debian GNU/Linux 12 (bookworm)"
    int major = 0;         // kernel release, e.g. 6.1.0-18-amd64 gives 6, 1 and build 0
    int minor = 0;
    int build = 0;
    bool is64Bit = false;   // of the machine, not of this process
};

// "<name> (Version <major>.<minor>, Build <build>, 64-bit Edition)" ("32-bit Edition").
QString formatOsDescription(const OsFacts& facts);
// PRETTY_NAME, else NAME, else "Linux", unquoted as os-release(5) writes them.
QString osReleaseName(const QByteArray& osReleaseText);
// Major, minor and build of a kernel release text; missing numbers are 0.
void parseKernelRelease(const QString& release, OsFacts& facts);
bool isMachine64Bit(const QString& machine);
// The description of this system, from /etc/os-release (else /usr/lib/os-release) and uname.
QString operatingSystemDescription();

// ISO 639 language, "-", ISO 3166 territory ("en-US"); "xx" when the locale names no
// language or no territory (the C and POSIX locales among them).
QString GetLocaleTag(const QLocale& locale);

}   // namespace platform

/*
 * Reads version details from a named section of an ELF file and turns them into strings and a
 * packed number. readVersionBlock() fetches the section, whose text is lines of "path=value", and
 * queryVersionValue() searches it. ReadEXEVersionData() does both from a file name;
 * fileVersionMS() takes a block already read, and formatAppVersion() prints its kind of result. An
 * unreadable file, absent section or bad translation entry throws, while a single absent value
 * does not.
 */
#include "platform/VersionInfo.h"

#include "platform/Error.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <elf.h>

namespace platform {
namespace {

// Does not return, so callers need no code for the failed case after it.
[[noreturn]] void raiseOsError(int code) {
    // The shape of an operating-system error report: code, then the system's text.
    throw Error(
        QStringLiteral("System Error.  Code: %1.\r\n%2").arg(code).arg(QString::fromLocal8Bit(std::strerror(code))));
}

// A short read counts as failure. T must be a plain structure laid out as in the file, since its
// bytes are filled directly.
template <typename T>
bool readAt(QFile& file, qint64 offset, T& into) {
    return file.seek(offset) && file.read(reinterpret_cast<char*>(&into), sizeof(T)) == qint64(sizeof(T));
}

// Finds a named section in a 64-bit little-endian ELF file (executable, library or object).
std::optional<QByteArray> readElfSection(QFile& file, const char* name) {
    Elf64_Ehdr header{};
    // The entry size must equal Elf64_Shdr because sectionHeader() steps by that size, and the
    // index of the name table must lie within the section table.
    if (!readAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return std::nullopt;
    const qint64 fileSize = file.size();
    auto sectionHeader = [&](unsigned index, Elf64_Shdr& into) {
        return readAt(file, qint64(header.e_shoff) + qint64(index) * qint64(sizeof(Elf64_Shdr)), into);
    };
    Elf64_Shdr names{};
    // Compares the size with what remains after the offset, since offset + size could wrap around.
    // In a 1000-byte file, offset 900 allows at most 100 bytes.
    if (!sectionHeader(header.e_shstrndx, names) || names.sh_offset > quint64(fileSize) ||
        names.sh_size > quint64(fileSize) - names.sh_offset)
        return std::nullopt;
    if (!file.seek(qint64(names.sh_offset)))
        return std::nullopt;
    const QByteArray nameTable = file.read(qint64(names.sh_size));
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!sectionHeader(i, section))
            return std::nullopt;
        // The offset is checked before the pointer is formed. strcmp() stops at the latest at the
        // NUL that QByteArray keeps behind its data, even if the table's last name is
        // unterminated.
        if (section.sh_name >= quint64(nameTable.size()) ||
            std::strcmp(nameTable.constData() + section.sh_name, name) != 0)
            continue;
        // A NOBITS section has no bytes in the file. Once the name matches, an unusable section
        // ends the search instead of trying later ones.
        if (section.sh_type == SHT_NOBITS || section.sh_offset > quint64(fileSize) ||
            section.sh_size > quint64(fileSize) - section.sh_offset || !file.seek(qint64(section.sh_offset)))
            return std::nullopt;
        return file.read(qint64(section.sh_size));
    }
    return std::nullopt;
}

}   // namespace

QByteArray readVersionBlock(const QString& fileName) {
    QFile file(fileName);
    // A file that does not exist is reported as ENOENT, other open failures as EACCES.
    if (!file.open(QIODevice::ReadOnly))
        raiseOsError(file.error() == QFileDevice::OpenError && !QFile::exists(fileName) ? ENOENT : EACCES);
    const std::optional<QByteArray> block = readElfSection(file, kVersionSectionName);
    // A file that is not a fitting ELF, one without the section and one with an empty section are
    // all reported alike.
    if (!block || block->isEmpty())
        raiseOsError(ENODATA);
    return *block;
}

std::optional<QString> queryVersionValue(const QByteArray& block, const QString& path) {
    // The "=" is part of the key, so a path that is only the beginning of a longer one does not
    // match. The first matching line wins, and the comparison is case-sensitive.
    const QByteArray key = path.toUtf8() + '=';
    for (QByteArray line : block.split('\n')) {
        // The section is a C string: its terminating NUL is not part of the last value.
        while (!line.isEmpty() && (line.back() == '\0' || line.back() == '\r'))
            line.chop(1);
        if (line.startsWith(key))
            return QString::fromUtf8(line.sliced(key.size()));
    }
    return std::nullopt;
}

TEXEVersionData ReadEXEVersionData(const QString& fileName) {
    const QByteArray block = readVersionBlock(fileName);
    // The path ends in a backslash, so the line sought is "\VarFileInfo\Translation\=" followed by
    // hexadecimal numbers separated by spaces.
    const std::optional<QString> translation = queryVersionValue(block, QStringLiteral("\\VarFileInfo\\Translation\\"));
    const QStringList pairs = translation ? translation->split(QLatin1Char(' '), Qt::SkipEmptyParts) : QStringList();
    bool languageOk = false, codePageOk = false;
    const uint language = pairs.size() >= 2 ? pairs[0].toUInt(&languageOk, 16) : 0;
    const uint codePage = pairs.size() >= 2 ? pairs[1].toUInt(&codePageOk, 16) : 0;
    // With fewer than two numbers both flags stay false and this throws. The upper limit keeps the
    // key at eight digits: "409 4e4" becomes "040904E4".
    if (!languageOk || !codePageOk || language > 0xFFFF || codePage > 0xFFFF)
        raiseOsError(ENODATA);

    // Only the first language/code-page pair is used, as "%.4x%.4x" in upper case.
    const QString key =
        QStringLiteral("%1%2").arg(language, 4, 16, QLatin1Char('0')).arg(codePage, 4, 16, QLatin1Char('0')).toUpper();
    TEXEVersionData data;
    // Pairs each value name with the member that receives it; a new field needs a row here to be
    // filled.
    const struct {
        const char* name;
        QString TEXEVersionData::*field;
    } kFields[] = {
        {"CompanyName", &TEXEVersionData::CompanyName},
        {"FileDescription", &TEXEVersionData::FileDescription},
        {"FileVersion", &TEXEVersionData::FileVersion},
        {"InternalName", &TEXEVersionData::InternalName},
        {"LegalCopyright", &TEXEVersionData::LegalCopyright},
        {"LegalTrademarks", &TEXEVersionData::LegalTrademarks},
        {"OriginalFileName", &TEXEVersionData::OriginalFileName},
        {"ProductName", &TEXEVersionData::ProductName},
        {"ProductVersion", &TEXEVersionData::ProductVersion},
        {"Comments", &TEXEVersionData::Comments},
        {"PrivateBuild", &TEXEVersionData::PrivateBuild},
        {"SpecialBuild", &TEXEVersionData::SpecialBuild},
    };
    for (const auto& f : kFields) {
        // A value absent from the block leaves its member as constructed.
        if (auto value = queryVersionValue(
                block, QStringLiteral("\\StringFileInfo\\") + key + QLatin1Char('\\') + QLatin1String(f.name)))
            data.*(f.field) = *value;
    }
    return data;
}

std::optional<std::uint32_t> fileVersionMS(const QByteArray& block) {
    const std::optional<QString> fixed = queryVersionValue(block, QStringLiteral("\\FixedFileVersion"));
    if (!fixed)
        return std::nullopt;
    const QStringList parts = fixed->split(QLatin1Char('.'));
    // All four parts must be present, though only the first two are parsed and used.
    if (parts.size() != 4)
        return std::nullopt;
    bool majorOk = false, minorOk = false;
    const uint major = parts[0].toUInt(&majorOk), minor = parts[1].toUInt(&minorOk);
    if (!majorOk || !minorOk || major > 0xFFFF || minor > 0xFFFF)
        return std::nullopt;
    return (std::uint32_t(major) << 16) | minor;
}

// Undoes that packing: 196610 gives "3.2".
QString formatAppVersion(std::uint32_t versionMS) {
    return QStringLiteral("%1.%2").arg(versionMS >> 16).arg(versionMS & 0xFFFF);
}

}   // namespace platform

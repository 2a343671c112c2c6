#pragma once
// The version block: twelve strings, a translation table and a fixed file version, embedded
// at build time in the executable's "quarvel_version" section (the stand-in for a Windows
// version resource). The block is UTF-8 text, one "query path=value" line each, e.g.
//   \VarFileInfo\Translation=0409 04E4
//   \StringFileInfo\040904E4\CompanyName=ZELMARK
//   \FixedFileVersion=2.1.0.0

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace platform {

struct TEXEVersionData {
    QString CompanyName;
    QString FileDescription;
    QString FileVersion;
    QString InternalName;
    QString LegalCopyright;
    QString LegalTrademarks;
    QString OriginalFileName;
    QString ProductName;
    QString ProductVersion;
    QString Comments;
    QString PrivateBuild;
    QString SpecialBuild;
};

inline constexpr const char* kVersionSectionName = "quarvel_version";

// The raw block of a file's version section; throws an Error carrying the system's error
// code and text when the file cannot be read or carries no block.
QByteArray readVersionBlock(const QString& fileName);

// The value at a query path ("\StringFileInfo\040904E4\CompanyName"), if the block has it.
std::optional<QString> queryVersionValue(const QByteArray& block, const QString& path);

// Throws when the file has no block or the block has no translation table.
TEXEVersionData ReadEXEVersionData(const QString& fileName);

// The most significant 32 bits of the fixed file version (major << 16 | minor).
std::optional<std::uint32_t> fileVersionMS(const QByteArray& block);

QString formatAppVersion(std::uint32_t versionMS);   // "%d.%d"

}   // namespace platform

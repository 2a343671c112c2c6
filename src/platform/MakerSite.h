#pragma once
// Every address on the maker's web site is built from one build setting, the host.

#include <QString>

namespace platform {

QString makerHost();                                    // QUARVEL_MAKER_HOST, e.g. "www.quarvel.example"
QString makerAddress(const QString& path);              // "https://" + host + path
QString makerHelpAddress(const QString& productName);   // ".../help/<name>/"

}   // namespace platform

#pragma once
// How GoogleTest prints Qt values in a failure message: a QString as its text, a QByteArray
// as its size and start, instead of a dump of the object's bytes. Include this in every test
// file that compares Qt values, so that each test program prints them the same way.

#include <QByteArray>
#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << bytes.size() << " bytes \"" << bytes.left(48).toPercentEncoding(" :<>@.()[]").toStdString()
        << (bytes.size() > 48 ? "...\"" : "\"");
}

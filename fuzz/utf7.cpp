// Modified UTF-7 both ways: any wire bytes decode or are refused; whatever decodes, and
// any name without a broken surrogate pair, survives encode then decode unchanged.

#include "imap/Utf7.h"

#include <QString>

#include "FuzzCheck.h"

namespace {

bool wholePairs(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())
                return false;
            ++i;
        } else if (text[i].isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

void roundTrips(const QString& name) {
    const QByteArray wire = imap::utf7::encode(name);
    for (const char c : wire)
        FUZZ_CHECK(c >= 0x20 && c <= 0x7e);   // the encoded form is printable ASCII
    const std::optional<QString> back = imap::utf7::decode(wire);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == name);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray wire(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const std::optional<QString> decoded = imap::utf7::decode(wire)) {
        FUZZ_CHECK(wholePairs(*decoded));
        roundTrips(*decoded);
    }
    // The same bytes as UTF-16 code units: any text a name may hold.
    const QString units = QString::fromUtf16(reinterpret_cast<const char16_t*>(wire.constData()), wire.size() / 2);
    if (wholePairs(units))
        roundTrips(units);
    else
        (void)imap::utf7::encode(units);
    return 0;
}

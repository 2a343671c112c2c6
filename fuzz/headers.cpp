// The Subject and Date reader on any message bytes: GMime's decoders see hostile encoded
// words, charsets and dates; the header block is always a prefix within its limit.

#include <QByteArray>

#include "FuzzCheck.h"
#include "mail/MessageHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray message(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArray block = mail::headerBlock(message);
    FUZZ_CHECK(block.size() <= mail::kMaxHeaderBytes);
    FUZZ_CHECK(message.startsWith(block));
    const mail::MessageHeaders headers = mail::readMessageHeaders(message, 3600);
    FUZZ_CHECK(!headers.date.isValid() || headers.date.offsetFromUtc() == 3600);
    return 0;
}

/*
 * Checks that a product name becomes the last path part of the maker's help address: ASCII letters
 * are lowered and each space turns into a hyphen of its own, while a letter such as Ü keeps its
 * case.
 */
#include "platform/MakerSite.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

TEST(MakerSite, HelpAddressFromProductName) {
    const struct {
        const char* name;
        const char16_t* product;
        const char16_t* path;
    } kCases[] = {
        {"plain", u"Quarvel", u"/help/quarvel/"},
        {"two spaces give two hyphens", u"Quarvel  Mail Tool", u"/help/quarvel--mail-tool/"},
        {"non-ASCII letters are not lowered", u"ÜBER Quarvel", u"/help/Über-quarvel/"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::makerHelpAddress(QString::fromUtf16(c.product)),
                  QStringLiteral("https://") + platform::makerHost() + QString::fromUtf16(c.path));
    }
}

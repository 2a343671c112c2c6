/*
 * Checks when platform::generalReportText adds a full stop to a message.
 */
#include "platform/Error.h"

#include "QtPrinters.h"
#include <gtest/gtest.h>

// The last character is compared with the full stop by code: "!" (33) and ")" (41) lie below its
// 46 and stay as they are, while "/" (47) and "5" (53) lie above it and get one.
TEST(GeneralReport, AppendsAFullStopOnlyAfterCharactersSortingAboveIt) {
    const struct {
        const char* name;
        const char16_t* message;
        const char16_t* shown;
    } kCases[] = {
        {"letter", u"Unable to write to x", u"Unable to write to x."},
        {"already a full stop", u"Failed.", u"Failed."},
        {"exclamation sorts below", u"Failed!", u"Failed!"},
        {"closing bracket sorts below", u"Failed (5)", u"Failed (5)"},
        {"digit sorts above", u"Code 5", u"Code 5."},
        {"slash sorts above", u"/tmp/", u"/tmp/."},
        {"non-ASCII letter", u"Fehler ü", u"Fehler ü."},
        {"empty", u"", u""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::generalReportText(QString::fromUtf16(c.message)), QString::fromUtf16(c.shown));
    }
}

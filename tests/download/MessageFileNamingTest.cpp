/*
 * Pins down how a message's mailbox, ID, date and subject become a folder and file name.
 * Table-driven tests cover the cleaning of mailbox names and subjects, the file name styles and
 * their captions, and the numbering of candidates. The later tests use a real scratch folder to
 * see which existing entries block a name, and measure names in UTF-8 bytes, since the cleaning
 * rules count UTF-16 units and can still give a name too long for the file system. Expected values
 * are exact, so a changed rule shows up as a changed row.
 */
#include "download/MessageFileNaming.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <unistd.h>

using download::FileNameStyle;

namespace {

// Reads up to the terminating zero. In UTF-16 a character outside the BMP takes two units, which
// matters to the rows about length limits.
QString u16(const char16_t* text) {
    return QString::fromUtf16(text);
}

QString repeated(const QString& unit, int times) {
    return unit.repeated(times);
}

// Fixed to UTC, so the value doesn't depend on the time zone or daylight saving of the machine
// running the tests.
QDateTime at(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// Month, day, hour, minute and second all differ, so swapped fields would show; the single digits
// 3, 5 and 9 also check the padding to two places.
const QDateTime kDec3 = at(2024, 12, 3, 13, 5, 9);

}   // namespace

// Characters that aren't kept turn into spaces, then one pass halves each run of spaces, rounding
// up: 3 become 2, 4 become 2, 5 become 3. The emoji row shows both steps: a space, two surrogate
// halves and a space make 4, which leaves 2. Letters of any script tried here stay, along with
// their combining signs.
TEST(MessageFileNaming, CleansMailboxNames) {
    const struct {
        const char* name;
        QString mailbox;
        // Ends are trimmed before the cut to 200 units, so 199 letters and " xyz" may end in a
        // space. In the last row 1 + 200 units are cut to 200, which would split a pair; the stray
        // half goes too, leaving 1 + 99 pairs. Different mailboxes may share one folder.
        QString folder;
    } kCases[] = {
        {"hierarchy and brackets", QStringLiteral("[Gmail]/All Mail"), QStringLiteral("Gmail All Mail")},
        {"dot separator", QStringLiteral("INBOX.Sent"), QStringLiteral("INBOX Sent")},
        {"letter outside ASCII", u16(u"Entwürfe"), u16(u"Entwürfe")},
        {"Cyrillic", u16(u"Черновики/Старые"), u16(u"Черновики Старые")},
        {"Greek", u16(u"Πρόχειρα"), u16(u"Πρόχειρα")},
        {"Chinese", u16(u"已发送"), u16(u"已发送")},
        {"Japanese with its long vowel mark", u16(u"送信済み・メール"), u16(u"送信済み メール")},
        {"Devanagari keeps its vowel signs", u16(u"हिन्दी"), u16(u"हिन्दी")},
        {"Arabic digits", u16(u"٢٠٢٥ أرشيف"), u16(u"٢٠٢٥ أرشيف")},
        {"letter outside the BMP keeps both halves", u16(u"a\U00020000b"), u16(u"a\U00020000b")},
        {"lone surrogate becomes a space", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"),
         QStringLiteral("a b")},
        {"full-width slash and ideographic space", u16(u"受信\uFF0F\u3000箱"), u16(u"受信 箱")},
        {"direction marks", u16(u"\u202Eabc\u200F"), QStringLiteral("abc")},
        {"Archive/2025 and Archive 2025 share a folder", QStringLiteral("Archive/2025"),
         QStringLiteral("Archive 2025")},
        {"empty", QString(), QStringLiteral("NoName")},
        {"only punctuation", QStringLiteral("[]/."), QStringLiteral("NoName")},
        {"two spaces become one", QStringLiteral("a  b"), QStringLiteral("a b")},
        {"three become two", QStringLiteral("a   b"), QStringLiteral("a  b")},
        {"four become two", QStringLiteral("a    b"), QStringLiteral("a  b")},
        {"five become three", QStringLiteral("a     b"), QStringLiteral("a   b")},
        {"punctuation pairs", QStringLiteral("a--b"), QStringLiteral("a b")},
        {"ends trimmed", QStringLiteral(" /INBOX/ "), QStringLiteral("INBOX")},
        {"Sent and [Sent] share a folder", QStringLiteral("[Sent]"), QStringLiteral("Sent")},
        {"250 letters keep 200", repeated(QStringLiteral("m"), 250), repeated(QStringLiteral("m"), 200)},
        {"the cut may end in a space", repeated(QStringLiteral("m"), 199) + QStringLiteral(" xyz"),
         repeated(QStringLiteral("m"), 199) + QStringLiteral(" ")},
        {"emoji becomes spaces", u16(u"Box \U0001F600 A"), QStringLiteral("Box  A")},
        {"250 Greek letters keep 200", repeated(u16(u"λ"), 250), repeated(u16(u"λ"), 200)},
        {"the cut never keeps half a pair", QStringLiteral("m") + repeated(u16(u"\U00020000"), 100),
         QStringLiteral("m") + repeated(u16(u"\U00020000"), 99)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download::CleanMailboxName(c.mailbox), c.folder);
    }
}

// Subjects lose a fixed set of characters, where mailbox names keep little but letters and digits:
// here #, parentheses and hyphens stay. The space rule is the same, so three colons become three
// spaces and then two. Control characters are stripped at the ends but survive inside, which the
// file name builder has to deal with.
TEST(MessageFileNaming, CleansSubjects) {
    const struct {
        const char* name;
        QString subject;
        QString cleaned;
    } kCases[] = {
        {"every replaced character", QStringLiteral("a\"b*c+d,e/f:g;h<i=j>k?l[m\\n]o^p|q"),
         QStringLiteral("a b c d e f g h i j k l m n o p q")},
        {"kept characters", u16(u"(Grüße) {x} #1 .-_'!&%~`@$ \u041f"), u16(u"(Grüße) {x} #1 .-_'!&%~`@$ \u041f")},
        {"control characters inside stay", QStringLiteral("a\tb"), QStringLiteral("a\tb")},
        {"control characters at the ends go", QStringLiteral("\t\x01 x \r\n"), QStringLiteral("x")},
        {"only replaced characters", QStringLiteral("???"), QStringLiteral("NoName")},
        {"three colons, one pass", QStringLiteral("a:::b"), QStringLiteral("a  b")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download::CleanSubject(c.subject), c.cleaned);
    }
}

TEST(MessageFileNaming, BuildsFileNames) {
    // Cleaning turns the colon and brackets into spaces, giving "Re", two spaces, "Invoice", two
    // spaces, "#123" and a space; halving and trimming leave "Re Invoice #123".
    const QString invoice = QStringLiteral("Re: Invoice [#123]");
    const QString emoji = u16(u"\U0001F600");
    const struct {
        const char* name;
        FileNameStyle style;
        qint64 id;
        QDateTime date;
        QString subject;
        // Three fallbacks are kept apart: a blank subject gives NoSubject, one made up only of
        // replaced characters gives NoName, and one with a control character left inside gives
        // InvalidSubject. A missing date is written as the zero date. At the 200-unit limit, 198
        // letters and an emoji just fit, while 199 and an emoji make 201 and lose the whole emoji.
        QString fileName;
    } kCases[] = {
        {"worked example", FileNameStyle::IdDatetimeSubject, 17, kDec3, invoice,
         QStringLiteral("17 2024-12-03 13-05-09 Re Invoice #123.eml")},
        {"ID", FileNameStyle::Id, 17, kDec3, invoice, QStringLiteral("17.eml")},
        {"Subject", FileNameStyle::Subject, 17, kDec3, invoice, QStringLiteral("Re Invoice #123.eml")},
        {"Datetime", FileNameStyle::Datetime, 17, kDec3, invoice, QStringLiteral("2024-12-03 13-05-09.eml")},
        {"ID Subject", FileNameStyle::IdSubject, 17, kDec3, invoice, QStringLiteral("17 Re Invoice #123.eml")},
        {"ID Datetime", FileNameStyle::IdDatetime, 17, kDec3, invoice, QStringLiteral("17 2024-12-03 13-05-09.eml")},
        {"no date", FileNameStyle::IdDatetime, 5, QDateTime(), invoice, QStringLiteral("5 1899-12-30 00-00-00.eml")},
        {"the zero date", FileNameStyle::Datetime, 5, download::zeroDate(), QString(),
         QStringLiteral("1899-12-30 00-00-00.eml")},
        {"year below 1000", FileNameStyle::Datetime, 1, at(999, 1, 2, 3, 4, 5), QString(),
         QStringLiteral("0999-01-02 03-04-05.eml")},
        {"largest ID", FileNameStyle::Id, 9223372036854775807LL, kDec3, QString(),
         QStringLiteral("9223372036854775807.eml")},
        {"empty subject", FileNameStyle::Subject, 1, kDec3, QString(), QStringLiteral("NoSubject.eml")},
        {"spaces only", FileNameStyle::IdSubject, 1, kDec3, QStringLiteral("   "), QStringLiteral("1 NoSubject.eml")},
        {"only replaced characters", FileNameStyle::Subject, 1, kDec3, QStringLiteral("???"),
         QStringLiteral("NoName.eml")},
        {"tab between words", FileNameStyle::Subject, 1, kDec3, QStringLiteral("two\twords"),
         QStringLiteral("InvalidSubject.eml")},
        {"tab at the end is trimmed", FileNameStyle::Subject, 1, kDec3, QStringLiteral("word\t"),
         QStringLiteral("word.eml")},
        {"a:::b", FileNameStyle::Subject, 1, kDec3, QStringLiteral("a:::b"), QStringLiteral("a  b.eml")},
        {"250 letters keep 200", FileNameStyle::Subject, 1, kDec3, repeated(QStringLiteral("s"), 250),
         repeated(QStringLiteral("s"), 200) + QStringLiteral(".eml")},
        {"pair split by the cut loses its half", FileNameStyle::Subject, 1, kDec3,
         repeated(QStringLiteral("s"), 199) + emoji, repeated(QStringLiteral("s"), 199) + QStringLiteral(".eml")},
        {"pair inside the limit stays", FileNameStyle::Subject, 1, kDec3, repeated(QStringLiteral("s"), 198) + emoji,
         repeated(QStringLiteral("s"), 198) + emoji + QStringLiteral(".eml")},
        {"letters outside ASCII stay", FileNameStyle::IdSubject, 3, kDec3, u16(u"Grüße aus Привет"),
         u16(u"3 Grüße aus Привет.eml")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download::BuildMessageFileName(c.style, c.id, c.date, c.subject), c.fileName);
    }
}

// Each caption has to lead back to the style it came from, so text produced by one function can be
// read by the other.
TEST(MessageFileNaming, StyleCaptions) {
    const struct {
        FileNameStyle style;
        const char* caption;
    } kCases[] = {
        {FileNameStyle::Id, "ID.eml"},
        {FileNameStyle::Subject, "Subject.eml"},
        {FileNameStyle::Datetime, "Datetime.eml"},
        {FileNameStyle::IdDatetimeSubject, "ID Datetime Subject.eml"},
        {FileNameStyle::IdSubject, "ID Subject.eml"},
        {FileNameStyle::IdDatetime, "ID Datetime.eml"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(download::styleCaption(c.style), QLatin1String(c.caption));
        EXPECT_EQ(download::styleFromCaption(QLatin1String(c.caption)), c.style);
    }
    // The match is case-sensitive, and unknown text gives no value instead of a default style.
    EXPECT_EQ(download::styleFromCaption(QStringLiteral("id.eml")), std::nullopt);
}

// Candidate 1 is the path itself; from 2 on the number goes before the last extension. Only a dot
// after the last slash starts an extension, so "/d.x/name" gets its number at the very end.
TEST(MessageFileNaming, NumberedCandidatesKeepTheFirstBaseName) {
    const struct {
        const char* name;
        const char* first;
        qint64 n;
        const char* candidate;
    } kCases[] = {
        {"first", "/d/name.eml", 1, "/d/name.eml"},
        {"second", "/d/name.eml", 2, "/d/name (2).eml"},
        {"tenth", "/d/name.eml", 10, "/d/name (10).eml"},
        {"last extension only", "/d/a.b.eml", 2, "/d/a.b (2).eml"},
        {"no extension", "/d/name", 3, "/d/name (3)"},
        {"dot in a folder is no extension", "/d.x/name", 2, "/d.x/name (2)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(download::numberedFilePath(QLatin1String(c.first), c.n), QLatin1String(c.candidate));
    }
}

TEST(MessageFileNaming, UniquePathSkipsExistingFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto path = [&](const char* name) { return dir.filePath(QLatin1String(name)); };
    // Creates an empty file. An ASSERT in here leaves only the lambda, and needs it to return
    // void.
    const auto touch = [&](const char* name) {
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };

    // The order counts from here on: each touch takes the name just returned, so the next call has
    // to move on by one number.
    EXPECT_EQ(download::MakeUniqueFilePath(path("17.eml")), path("17.eml"));
    touch("17.eml");
    EXPECT_EQ(download::MakeUniqueFilePath(path("17.eml")), path("17 (2).eml"));
    touch("17 (2).eml");
    EXPECT_EQ(download::MakeUniqueFilePath(path("17.eml")), path("17 (3).eml"));

    // A folder of that name is not a file; a link to a file is.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("x.eml")));
    EXPECT_EQ(download::MakeUniqueFilePath(path("x.eml")), path("x.eml"));
    // The relative target is looked up in the link's own folder, so it reaches the 17.eml created
    // above; without that file the link would dangle.
    ASSERT_EQ(::symlink("17.eml", path("y.eml").toUtf8().constData()), 0);
    EXPECT_EQ(download::MakeUniqueFilePath(path("y.eml")), path("y (2).eml"));
}

TEST(MessageFileNaming, LongNamesFitTheFileSystemsBytes) {
    const QString cyrillic = repeated(u16(u"Ж"), 200);   // 400 bytes in UTF-8
    // The 200-letter limit is met, so the builder leaves the name whole although it takes 3 + 400
    // + 4 = 407 bytes.
    const QString name = download::BuildMessageFileName(FileNameStyle::IdSubject, 42, kDec3, cyrillic);
    ASSERT_EQ(name, QStringLiteral("42 ") + cyrillic + QStringLiteral(".eml"));   // the naming rules hold

    // The ID and the extension take 3 + 4 bytes, which leaves 226 for the subject, or 113 letters
    // of two bytes.
    const QString fitted = download::fitFileNameBytes(name, 233);
    EXPECT_LE(fitted.toUtf8().size(), 233);
    // A two-byte letter that no longer fits can leave at most one byte unused, so a shorter result
    // would mean too much was cut.
    EXPECT_GE(fitted.toUtf8().size(), 232);
    EXPECT_TRUE(fitted.startsWith(QStringLiteral("42 ") + repeated(u16(u"Ж"), 100)));
    // The cut comes out of the end of the base name: the extension survives and follows a whole
    // letter.
    EXPECT_TRUE(fitted.endsWith(u16(u"Ж.eml")));

    const QString emojis = QStringLiteral("1 ") + repeated(u16(u"\U0001F600"), 100) + QStringLiteral(".eml");
    const QString cut = download::fitFileNameBytes(emojis, 233);
    // With 6 bytes for "1 " and ".eml", 227 remain; 56 emojis of four bytes take 224, and a 57th
    // would need 228.
    EXPECT_EQ(cut, QStringLiteral("1 ") + repeated(u16(u"\U0001F600"), 56) + QStringLiteral(".eml"));

    // A name already within the limit comes back unchanged.
    EXPECT_EQ(download::fitFileNameBytes(QStringLiteral("17 short.eml"), 233), QStringLiteral("17 short.eml"));
}

TEST(MessageFileNaming, MailboxFoldersFitTheFileSystemsBytes) {
    // 200 Chinese letters are 600 bytes in UTF-8: cut to whole letters within 255.
    const QString folder = download::mailboxFolderName(repeated(u16(u"档"), 230));
    // Three bytes a letter: 85 letters are exactly 255 bytes.
    EXPECT_EQ(folder, repeated(u16(u"档"), 85));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Creating the folder shows that the real file system accepts a name of this length.
    EXPECT_TRUE(QDir(dir.path()).mkdir(folder));

    // Short names only go through the cleaning; the byte limit doesn't touch them.
    EXPECT_EQ(download::mailboxFolderName(u16(u"[Gmail]/Entwürfe")), u16(u"Gmail Entwürfe"));
}

/*
 * Tests the falling-letter animation without a window or real chance. TRain gets a random source
 * that either replays scripted numbers or runs a seeded engine, and it paints through a surface
 * that just records erase and draw calls. StartRain has to come first, since it sizes the grid and
 * fills the drop table; a test may then put in drops of its own. After that it steps or draws and
 * compares the recorded calls with pixel positions worked out from cells of 8 x 12.
 */
#include "QtPrinters.h"
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "services/ui/Rain.h"

using about::RainColor;
using about::TRain;
using about::TRainDrop;

namespace {

// Hands out scripted values and records the range of every draw.
struct ScriptedRandom {
    // An empty queue yields 0, so a test that does not care about the start values may leave it
    // unfilled.
    std::deque<int> values;
    std::vector<int> ranges;
    // The returned function keeps a pointer to this object, so the script must outlive the TRain
    // that draws from it.
    about::RandomSource source() {
        return [this](int range) {
            ranges.push_back(range);
            const int v = values.empty() ? 0 : values.front();
            if (!values.empty())
                values.pop_front();
            // A scripted value outside the range fails the test here, yet 0 is returned so that
            // the code under test still gets a valid draw.
            EXPECT_LT(v, range);
            return v < range ? v : 0;
        };
    }
};

struct Op {
    char kind;   // 'E' erase, 'D' draw
    int x;
    int y;
    QChar ch;
    RainColor color;
    // All five fields count, which is why an expected erase must carry the same empty letter and
    // default colour that eraseCell records.
    friend bool operator==(const Op&, const Op&) = default;
};

std::ostream& operator<<(std::ostream& out, const Op& op) {
    out << op.kind << "(" << op.x << "," << op.y;
    if (op.kind == 'D')
        out << ",'" << char(op.ch.unicode()) << "'," << op.color.red << "/" << op.color.green << "/" << op.color.blue;
    return out << ")";
}

struct RecordingSurface : about::RainSurface {
    // Calls stay in the order they were made, so a comparison also checks that the tail is erased
    // before trail and head are painted.
    std::vector<Op> ops;
    void eraseCell(int x, int y) override { ops.push_back({'E', x, y, QChar(), {}}); }
    void drawCell(int x, int y, QChar ch, const RainColor& color) override { ops.push_back({'D', x, y, ch, color}); }
};

}   // namespace

TEST(Rain, GridComesFromTheOuterSizeWithTwoDropsPerColumn) {
    ScriptedRandom random;
    // drop 0: row 5, speed 1 + 2, brightness 42; drop 1: row 30, speed 1 + 0, brightness 99
    random.values = {5, 2, 42, 30, 0, 99};
    TRain rain(random.source());
    // Partial cells are dropped: 462 / 8 gives 57 columns and 410 / 12 gives 34 rows.
    rain.StartRain(462, 410);   // outer size of a 446 x 374 client with a frame
    EXPECT_EQ(rain.matrixWidth(), 57);
    EXPECT_EQ(rain.matrixHeight(), 34);
    ASSERT_EQ(rain.drops().size(), 114u);
    EXPECT_EQ(rain.drops()[0].Row, 5);
    EXPECT_EQ(rain.drops()[0].Speed, 3);
    EXPECT_EQ(rain.drops()[0].Brightness, 42);
    EXPECT_EQ(rain.drops()[1].Row, 30);
    EXPECT_EQ(rain.drops()[1].Speed, 1);
    EXPECT_EQ(rain.drops()[1].Brightness, 99);
    const struct {
        std::size_t index;
        int column;
    } kColumns[] = {{0, 0}, {1, 1}, {56, 56}, {57, 0}, {113, 56}};
    // The column is the index modulo 57, so drop 57 is the second one in column 0.
    for (const auto& c : kColumns) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(rain.drops()[c.index].Column, c.column);
    }
    // Each drop draws a row 0 .. matrixHeight - 1, a speed step 0 .. 2 and a brightness 0 .. 99.
    ASSERT_EQ(random.ranges.size(), 3u * 114u);
    EXPECT_EQ((std::vector<int>(random.ranges.begin(), random.ranges.begin() + 3)), (std::vector<int>{34, 3, 100}));
    EXPECT_EQ(rain.rainTick(), 0);
}

TEST(Rain, TableHoldsAtMostFiveThousandDrops) {
    std::mt19937 engine(7);
    TRain rain([&engine](int range) { return std::uniform_int_distribution<int>(0, range - 1)(engine); });
    rain.StartRain(8 * 3000, 120);   // 3000 columns would ask for 6000 drops
    ASSERT_EQ(rain.drops().size(), 5000u);
    // After column 2999 the columns start over, so the last drop lands in 4999 - 3000 = 1999.
    EXPECT_EQ(rain.drops()[4999].Column, 1999);
    rain.AddRainDrop();
    EXPECT_EQ(rain.drops().size(), 5000u);
}

TEST(Rain, DrawRainCellErasesTheTailAndPaintsTrailAndHead) {
    // The trail has a third of each head component, rounded down: 148, 252 and 98 become 49, 84
    // and 32.
    const RainColor head99{148, 252, 98}, trail99{49, 84, 32};
    const RainColor head50{74, 127, 49}, trail50{24, 42, 16};
    const RainColor head1{1, 2, 0}, black{0, 0, 0};
    const struct {
        const char* name;
        int bitmapHeight;
        TRainDrop drop;
        // The tail is 40 rows above the head; while that is negative, matrixHeight + 1 is added. A
        // height of 374 gives 31 rows, so row 39 leads to -1 + 32 = 31 and y 372, and row 0 to -40
        // + 32 + 32 = 24 and y 288.
        std::vector<Op> ops;
    } kCases[] = {
        {"tail 40 rows above the head",
         374,
         {3, 45, 1, 99},
         {{'E', 24, 60, QChar(), {}}, {'D', 24, 528, u'e', trail99}, {'D', 24, 540, u'e', head99}}},
        {"tail exactly at the top",
         374,
         {0, 40, 1, 50},
         {{'E', 0, 0, QChar(), {}}, {'D', 0, 468, u'e', trail50}, {'D', 0, 480, u'e', head50}}},
        {"wrapped tail: row 39 erases the bottom row",
         374,
         {1, 39, 2, 99},
         {{'E', 8, 372, QChar(), {}}, {'D', 8, 456, u'e', trail99}, {'D', 8, 468, u'e', head99}}},
        {"row 0 has no trail; tail wraps to row 24",
         374,
         {2, 0, 1, 1},
         {{'E', 16, 288, QChar(), {}}, {'D', 16, 0, u'e', head1}}},
        {"row past the grid wraps once",
         374,
         {2, 32, 1, 0},
         {{'E', 16, 288, QChar(), {}}, {'D', 16, 372, u'e', black}, {'D', 16, 384, u'e', black}}},
        {"small grid wraps several times",
         120,
         {0, 0, 1, 99},   // matrixHeight 10: -40 + 4 x 11
         {{'E', 0, 48, QChar(), {}}, {'D', 0, 0, u'e', head99}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedRandom random;
        TRain rain(random.source());
        rain.StartRain(446, c.bitmapHeight);
        RecordingSurface surface;
        rain.DrawRainCell(surface, c.drop, u'e');
        EXPECT_EQ(surface.ops, c.ops);
    }
}

TEST(Rain, SpeedPacesTheDropButTheHeadRedrawsEveryFrame) {
    const struct {
        int speed;
        // A drop moves when the tick before the step is a multiple of its speed. The tick starts
        // at 0, so all three speeds move on the first frame, and speed 3 moves next on the fourth.
        std::vector<int> rowsAfterFrame;
    } kCases[] = {
        {1, {6, 7, 8, 9, 10, 11}},
        {2, {6, 6, 7, 7, 8, 8}},
        {3, {6, 6, 6, 7, 7, 7}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.speed);
        ScriptedRandom random;
        TRain rain(random.source());
        rain.setPool(QStringLiteral("zel"));
        rain.StartRain(8, 374);   // one column, two drops
        rain.drops().resize(1);
        rain.drops()[0] = {0, 5, c.speed, 99};
        // Forget the six draws StartRain made for its two drops.
        random.ranges.clear();
        random.values = {0, 1, 2, 0, 1, 2};   // the letter of each frame
        const QString letters = QStringLiteral("zelzel");
        for (std::size_t frame = 0; frame < c.rowsAfterFrame.size(); ++frame) {
            RecordingSurface surface;
            const int rowBefore = rain.drops()[0].Row;
            rain.StepRain(surface);
            ASSERT_EQ(surface.ops.size(), 3u);   // tail, trail, head: never more per drop
            // Painting comes before moving, so the head is at the row the drop had before the
            // step.
            EXPECT_EQ(surface.ops[2], (Op{'D', 0, rowBefore * 12, letters.at(frame), {148, 252, 98}}));
            EXPECT_EQ(rain.drops()[0].Row, c.rowsAfterFrame[frame]) << "frame " << frame;
        }
        EXPECT_EQ(random.ranges, (std::vector<int>(6, 3)));   // each letter one of the pool's three
        EXPECT_EQ(rain.rainTick(), 6);
    }
}

TEST(Rain, DropRestartsAfterLeavingTheGrid) {
    ScriptedRandom random;
    TRain rain(random.source());
    rain.setPool(QStringLiteral("zel"));
    rain.StartRain(16, 374);   // matrixHeight 31: rows run up to 32
    rain.drops() = {{0, 31, 1, 60}, {1, 32, 1, 60}};
    random.ranges.clear();
    random.values = {0, 2, 1, 7};   // letter of drop 0; letter, speed step and brightness of drop 1
    RecordingSurface surface;
    rain.StepRain(surface);
    EXPECT_EQ(rain.drops()[0].Row, 32);   // matrixHeight + 1 is still on its way
    EXPECT_EQ(rain.drops()[0].Speed, 1);
    EXPECT_EQ(rain.drops()[0].Brightness, 60);
    EXPECT_EQ(rain.drops()[1].Row, 0);
    EXPECT_EQ(rain.drops()[1].Speed, 2);
    EXPECT_EQ(rain.drops()[1].Brightness, 7);
    // A restart draws speed and brightness anew but no row, and the letter is drawn before the
    // move.
    EXPECT_EQ(random.ranges, (std::vector<int>{3, 3, 3, 100}));
}

TEST(Rain, SeededRainStaysInsideItsBounds) {
    std::mt19937 engine(20260101);
    TRain rain([&engine](int range) { return std::uniform_int_distribution<int>(0, range - 1)(engine); });
    rain.setPool(QStringLiteral("zel"));
    rain.StartRain(446, 374);
    const std::vector<TRainDrop> start = rain.drops();
    ASSERT_EQ(start.size(), 110u);
    bool restarted = false;
    // Enough frames for a restart: even at speed 3 a drop leaves the 31-row grid after at most 33
    // moves, within 99 frames.
    for (int frame = 0; frame < 200; ++frame) {
        RecordingSurface surface;
        rain.StepRain(surface);
        // A drop at row 0 has no trail and makes two calls, hence an upper bound and not an exact
        // count.
        ASSERT_LE(surface.ops.size(), 3 * rain.drops().size());
        for (const Op& op : surface.ops) {
            ASSERT_TRUE(op.x >= 0 && op.x < 55 * 8 && op.y >= 0 && op.y <= 32 * 12) << op;
            if (op.kind == 'D') {
                ASSERT_TRUE(op.ch == u'z' || op.ch == u'e' || op.ch == u'l') << op;
            }
        }
        for (std::size_t i = 0; i < rain.drops().size(); ++i) {
            const TRainDrop& d = rain.drops()[i];
            ASSERT_EQ(d.Column, start[i].Column);
            ASSERT_TRUE(d.Row >= 0 && d.Row <= 32 && d.Speed >= 1 && d.Speed <= 3 && d.Brightness >= 0 &&
                        d.Brightness <= 99);
            // The first frame moves each drop off its start row, so a later row 0 can only be a
            // restart.
            restarted = restarted || (d.Row == 0 && frame > 0);
        }
    }
    EXPECT_TRUE(restarted);
}

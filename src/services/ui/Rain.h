#pragma once
// The About box's rain of letters as plain arithmetic: a grid of cells, a table of drops and
// one frame at a time. It draws through a small surface interface, so the window paints the
// cells and tests record them.

#include <QString>
#include <functional>
#include <vector>

namespace about {

struct RainColor {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const RainColor&, const RainColor&) = default;
};

struct TRainDrop {
    int Column = 0;       // 0 .. matrixWidth - 1
    int Row = 0;          // the head's row, 0 .. matrixHeight + 1
    int Speed = 1;        // 1 .. 3: one row down on every Speed-th frame
    int Brightness = 0;   // 0 .. 99
};

// Returns a whole number in 0 .. range - 1.
using RandomSource = std::function<int(int range)>;

// What a frame draws on: cells given by their top-left pixel, charWidth x charHeight.
class RainSurface {
public:
    virtual ~RainSurface() = default;
    virtual void eraseCell(int x, int y) = 0;                                    // fill black
    virtual void drawCell(int x, int y, QChar ch, const RainColor& color) = 0;   // opaque on black
};

class TRain {
public:
    static constexpr int kMaxDrops = 5000;
    static constexpr int kTailRows = 40;   // a drop erases the cell this many rows above its head

    explicit TRain(RandomSource random);

    void setPool(const QString& pool) { m_pool = pool; }
    // Takes the grid's size in pixels (kept for every later restart) and restarts the rain.
    void StartRain(int bitmapWidth, int bitmapHeight);
    // Resizes the grid from the size given to start and refills the drop table.
    void ClearRain();
    void AddRainDrop();
    // One frame: every drop draws (at most three cells) and moves on its pace.
    void StepRain(RainSurface& surface);
    void DrawRainCell(RainSurface& surface, const TRainDrop& drop, QChar ch) const;

    static RainColor headColor(int brightness);
    static RainColor trailColor(int brightness);
    // The row a drop erases: kTailRows above the head, wrapped into 0 .. matrixHeight.
    static int tailRow(int row, int matrixHeight);

    int charWidth() const { return m_charWidth; }
    int charHeight() const { return m_charHeight; }
    int matrixWidth() const { return m_matrixWidth; }
    int matrixHeight() const { return m_matrixHeight; }
    int rainTick() const { return m_rainTick; }
    const std::vector<TRainDrop>& drops() const { return m_drops; }
    std::vector<TRainDrop>& drops() { return m_drops; }   // tests place drops by hand

private:
    int random(int range) const { return m_random(range); }

    RandomSource m_random;
    QString m_pool;
    std::vector<TRainDrop> m_drops;
    int m_rainTick = 0;
    int m_charWidth = 8;
    int m_charHeight = 12;
    int m_bitmapWidth = 0;
    int m_bitmapHeight = 0;
    int m_matrixWidth = 0;
    int m_matrixHeight = 0;
};

// The program's random source: a fresh pseudo-random value per call.
RandomSource systemRandom();

}   // namespace about

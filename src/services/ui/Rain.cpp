/*
 * Simulates falling letters: StartRain fixes the pixel size, ClearRain derives the grid and fills
 * the drop table, and StepRain draws and moves the drops. Random choices go through the one source
 * given at construction, so a scripted source makes a run repeatable. With an empty pool the drops
 * still move but nothing is drawn.
 */
#include "services/ui/Rain.h"

#include <QRandomGenerator>
#include <algorithm>

namespace about {

TRain::TRain(RandomSource random) : m_random(std::move(random)) {}

void TRain::StartRain(int bitmapWidth, int bitmapHeight) {
    m_rainTick = 0;
    m_bitmapWidth = bitmapWidth;
    m_bitmapHeight = bitmapHeight;
    ClearRain();
}

void TRain::ClearRain() {
    m_charWidth = 8;
    m_charHeight = 12;
    // Always the size given at start, also after the window was resized.
    m_matrixWidth = m_bitmapWidth / m_charWidth;
    m_matrixHeight = m_bitmapHeight / m_charHeight;
    m_drops.clear();
    m_drops.reserve(static_cast<std::size_t>(std::min(2 * m_matrixWidth, kMaxDrops)));
    for (int i = 0; i < 2 * m_matrixWidth; ++i)
        AddRainDrop();
}

void TRain::AddRainDrop() {
    if (m_drops.size() >= static_cast<std::size_t>(kMaxDrops) || m_matrixWidth <= 0)
        return;
    TRainDrop drop;
    // With 80 columns, drops 0 and 80 both fall in column 0.
    drop.Column = static_cast<int>(m_drops.size()) % m_matrixWidth;   // two drops per column
    drop.Row = m_matrixHeight > 0 ? random(m_matrixHeight) : 0;
    drop.Speed = 1 + random(3);
    drop.Brightness = random(100);
    m_drops.push_back(drop);
}

void TRain::StepRain(RainSurface& surface) {
    for (TRainDrop& drop : m_drops) {
        if (!m_pool.isEmpty())
            DrawRainCell(surface, drop, m_pool.at(random(static_cast<int>(m_pool.size()))));
        // Speed is a divisor: 3 moves on ticks 0, 3, 6, so a higher value falls more slowly.
        if (m_rainTick % drop.Speed == 0) {
            ++drop.Row;
            if (drop.Row > m_matrixHeight + 1) {
                drop.Row = 0;
                drop.Speed = 1 + random(3);
                drop.Brightness = random(100);
            }
        }
    }
    ++m_rainTick;
}

void TRain::DrawRainCell(RainSurface& surface, const TRainDrop& drop, QChar ch) const {
    const int x = drop.Column * m_charWidth;
    // Erased first, as the wrapped tail can be the head's own cell: height 39, row 5 gives 5 - 40
    // + 40 = 5.
    surface.eraseCell(x, tailRow(drop.Row, m_matrixHeight) * m_charHeight);
    const RainColor trail = trailColor(drop.Brightness);
    if (drop.Row > 0)
        surface.drawCell(x, (drop.Row - 1) * m_charHeight, ch, trail);
    surface.drawCell(x, drop.Row * m_charHeight, ch, headColor(drop.Brightness));
}

namespace {

// Green with a touch of red and blue, all three scaled from one level 0 .. 255.
RainColor greenOf(int level) {
    return {level * 150 / 255, level, level * 100 / 255};
}

}   // namespace

RainColor TRain::headColor(int brightness) {
    return greenOf(brightness * 255 / 100);
}

// Multiplying first keeps the precision: 99 * 255 / 100 = 252, a third is 84.
RainColor TRain::trailColor(int brightness) {
    return greenOf(brightness * 255 / 100 / 3);
}

int TRain::tailRow(int row, int matrixHeight) {
    // Row 5 at height 30: -35, then -4, then 27.
    int r = row - kTailRows;
    while (r < 0)
        r += matrixHeight + 1;
    return r;
}

RandomSource systemRandom() {
    return [](int range) { return static_cast<int>(QRandomGenerator::global()->bounded(range)); };
}

}   // namespace about

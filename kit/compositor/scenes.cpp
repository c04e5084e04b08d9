#include "kit/compositor/scenes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "kit/compositor/palette.h"

namespace velmora::compositor {

namespace {

constexpr std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// A number in [0, 1) from the top 53 bits of a hash.
double unit(std::uint64_t h) {
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Floor division and its remainder for a positive divisor.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Keeps the brighter of each channel, so overlapping drops and trails do not darken each other.
void lighten(Frame& frame, int column, int row, RGB8 c) {
    if (column < 0 || column >= kColumns || row < 0 || row >= kRows)
        return;
    auto& d = frame.dots[static_cast<std::size_t>(row * kColumns + column)];
    d = RGB8{std::max(d.r, c.r), std::max(d.g, c.g), std::max(d.b, c.b)};
}

// A colour on a ramp of stops at even spacing over [0, 1].
template <std::size_t N>
RGB8 ramp(const RGB8 (&stops)[N], double v) {
    if (!(v > 0))
        return stops[0];
    if (v >= 1)
        return stops[N - 1];
    const double pos = v * static_cast<double>(N - 1);
    const auto i = static_cast<std::size_t>(pos);
    return lerp(stops[i], stops[i + 1], pos - static_cast<double>(i));
}

constexpr std::uint64_t kRainSeed = 0x5241494E;
constexpr std::uint64_t kStarsSeed = 0x53544152;
constexpr std::uint64_t kLavaSeed = 0x4C415641;
constexpr std::uint64_t kFireSeed = 0x46495245;

// Rain: two lanes of drops per column, each falling at its own speed with a trail that fades;
// each fall picks afresh whether there is a drop and how long its trail is.
void drawRain(Frame& frame, std::int64_t f) {
    const RGB8 head{190, 225, 255};
    const RGB8 trail{40, 110, 255};
    for (int column = 0; column < kColumns; ++column) {
        for (int lane = 0; lane < 2; ++lane) {
            const std::uint64_t seed = sceneHash(kRainSeed, static_cast<std::uint64_t>(column),
                                                 static_cast<std::uint64_t>(lane));
            const double speed = 0.35 + 0.45 * unit(seed);  // rows per frame
            const int longest = 6;
            const int travel = kRows + longest;
            const auto fall = static_cast<std::int64_t>(std::ceil(travel / speed));
            const std::int64_t period = fall + static_cast<std::int64_t>((seed >> 8) % 40);
            const std::int64_t shifted = f + static_cast<std::int64_t>((seed >> 20) % 997);
            const std::int64_t cycle = floorDiv(shifted, period);
            const std::int64_t within = shifted - cycle * period;
            const std::uint64_t c =
                sceneHash(kRainSeed, static_cast<std::uint64_t>(column),
                          static_cast<std::uint64_t>(lane), static_cast<std::uint64_t>(cycle));
            if (unit(c) > 0.6 || within >= fall)
                continue;
            const int length = 2 + static_cast<int>((c >> 12) % 5);
            const int row = static_cast<int>(static_cast<double>(within) * speed);
            const double brightness = 0.55 + 0.45 * unit(mix(c));
            lighten(frame, column, row, scaled(head, brightness));
            double k = brightness * 0.75;
            for (int i = 1; i <= length; ++i, k *= 0.6)
                lighten(frame, column, row - i, scaled(trail, k));
        }
    }
}

struct Star {
    std::uint16_t dot;
    float base;
    float rate;
    float phase;
    RGB8 tint;
};

// The star field: fixed places, each star with its own brightness, twinkling rate and tint.
// Built once; it depends on nothing but the hash.
struct StarField {
    std::array<Star, kDots> stars{};
    int count = 0;
};

const StarField& starField() {
    static const StarField field = [] {
        static constexpr RGB8 tints[] = {
            {255, 250, 240}, {255, 250, 240}, {180, 205, 255}, {255, 220, 170}};
        StarField s;
        for (int dot = 0; dot < kDots; ++dot) {
            const std::uint64_t h = sceneHash(kStarsSeed, static_cast<std::uint64_t>(dot));
            if (unit(h) >= 0.11)
                continue;
            const std::uint64_t h2 = mix(h);
            const std::uint64_t h3 = mix(h2);
            s.stars[static_cast<std::size_t>(s.count++)] =
                Star{static_cast<std::uint16_t>(dot), static_cast<float>(0.3 + 0.7 * unit(h2)),
                     static_cast<float>(0.1 + 0.5 * unit(h3)), static_cast<float>(unit(mix(h3))),
                     tints[(h3 >> 5) % 4]};
        }
        return s;
    }();
    return field;
}

// Stars: a still field that twinkles, and now and then a shooting star crossing from the upper
// right towards the lower left.
void drawStars(Frame& frame, std::int64_t f) {
    const double t = static_cast<double>(f) / kSceneFramesPerSecond;
    const StarField& field = starField();
    for (int i = 0; i < field.count; ++i) {
        const Star& s = field.stars[static_cast<std::size_t>(i)];
        double cycles = t * s.rate + s.phase;
        cycles -= std::floor(cycles);
        const double wave = std::sin(2 * std::numbers::pi * cycles);
        // Mostly steady, with a short dip now and then.
        const double level = s.base * (wave > -0.6 ? 0.75 + 0.25 * wave : 0.25);
        frame.dots[s.dot] = scaled(s.tint, level);
    }
    constexpr std::int64_t window = 75;  // 2.5 s
    constexpr int duration = 20;
    const std::int64_t k = floorDiv(f, window);
    const std::uint64_t h = sceneHash(kStarsSeed, 1000, static_cast<std::uint64_t>(k));
    if (unit(h) >= 0.25)
        return;
    const std::int64_t local = f - k * window - static_cast<std::int64_t>((h >> 8) % 30);
    if (local < 0 || local >= duration)
        return;
    const double x0 = 16 + static_cast<double>((h >> 16) % 30);
    const double y0 = static_cast<double>((h >> 24) % 5);
    const double dx = -1.5;
    const double dy = 0.5;
    const double fade = local > duration - 5 ? (duration - local) / 5.0 : 1.0;
    // A white head and a yellowish tail of one dot per column behind it.
    for (int i = 0; i < 9; ++i) {
        const double step = static_cast<double>(local) + i * (1 / dx);
        if (step < 0)
            break;
        const int x = static_cast<int>(std::lround(x0 + dx * step));
        const int y = static_cast<int>(std::lround(y0 + dy * step));
        const RGB8 c = i == 0 ? RGB8{255, 255, 255} : RGB8{255, 236, 170};
        lighten(frame, x, y, scaled(c, fade * std::pow(0.78, i)));
    }
}

// Lava: five warm blobs drifting slowly on their own paths; where their fields add up past a
// threshold they show, so they merge when they meet and part again.
void drawLava(Frame& frame, std::int64_t f) {
    const double t = static_cast<double>(f) / kSceneFramesPerSecond;
    constexpr int kBlobs = 5;
    // The colour for a field strength: background, a dark red glow from 0.65, the blobs from 1
    // (deep red through orange to yellow at 4 and beyond), looked up in steps of 1/64.
    constexpr int kSteps = 64;
    constexpr float kTop = 4.0f;
    static const std::array<RGB8, kSteps* 4 + 1> colours = [] {
        static constexpr RGB8 hot[] = {{150, 10, 0}, {230, 60, 0}, {255, 140, 10}, {255, 215, 90}};
        const RGB8 background{22, 2, 10};
        std::array<RGB8, kSteps * 4 + 1> lut{};
        for (std::size_t i = 0; i < lut.size(); ++i) {
            const double field = static_cast<double>(i) / kSteps;
            RGB8 c = background;
            if (field >= 1)
                c = ramp(hot, (field - 1) / 3);
            else if (field > 0.65)
                c = lerp(background, RGB8{110, 8, 0}, (field - 0.65) / 0.35);
            lut[i] = c;
        }
        return lut;
    }();
    float dx2[kBlobs][kColumns];
    float dy2[kBlobs][kRows];
    float r2[kBlobs];
    for (int i = 0; i < kBlobs; ++i) {
        const std::uint64_t h = sceneHash(kLavaSeed, static_cast<std::uint64_t>(i));
        const double wx = 0.05 + 0.12 * unit(h);
        const double wy = 0.07 + 0.15 * unit(mix(h));
        const double px = 6.283 * unit(mix(h + 1));
        const double py = 6.283 * unit(mix(h + 2));
        const double bx = 20 + 17 * std::sin(t * wx + px);
        const double by = 7.5 + 6.5 * std::sin(t * wy + py);
        const double r = 2.6 + 1.6 * unit(mix(h + 3));
        r2[i] = static_cast<float>(r * r);
        for (int column = 0; column < kColumns; ++column) {
            const double dx = column + 0.5 - bx;
            dx2[i][column] = static_cast<float>(dx * dx);
        }
        for (int row = 0; row < kRows; ++row) {
            const double dy = row + 0.5 - by;
            dy2[i][row] = static_cast<float>(dy * dy + 0.6);
        }
    }
    for (int row = 0; row < kRows; ++row) {
        float field[kColumns] = {};
        for (int i = 0; i < kBlobs; ++i) {
            const float ry = dy2[i][row];
            const float rr = r2[i];
            for (int column = 0; column < kColumns; ++column)
                field[column] += rr / (dx2[i][column] + ry);
        }
        for (int column = 0; column < kColumns; ++column) {
            const float v = std::min(field[column], kTop) * kSteps;
            frame.dots[static_cast<std::size_t>(row * kColumns + column)] =
                colours[static_cast<std::size_t>(v)];
        }
    }
}

// Adds `weight` × smooth value noise to every dot: a lattice of hashed values every `cell`
// dots, interpolated with smoothstep, scrolled `scrolled` dots upwards. Only the lattice nodes
// the panel needs are hashed.
void addValueNoise(float (&out)[kRows][kColumns], std::uint64_t seed, int cell, double scrolled,
                   float weight) {
    const double offset = scrolled / cell;
    const double firstRow = std::floor(offset);
    const double shift = offset - firstRow;
    const auto first = static_cast<std::int64_t>(firstRow);
    constexpr int kMaxNodes = 24;
    const int nx = (kColumns - 1) / cell + 2;
    const int ny = (kRows - 1) / cell + 3;
    float values[kMaxNodes][kMaxNodes];
    for (int y = 0; y < ny; ++y) {
        for (int x = 0; x < nx; ++x) {
            values[y][x] =
                static_cast<float>(unit(sceneHash(kFireSeed, seed, static_cast<std::uint64_t>(x),
                                                  static_cast<std::uint64_t>(first + y))));
        }
    }
    auto smooth = [](double v) { return v * v * (3 - 2 * v); };
    float sx[kMaxNodes];
    for (int i = 0; i < cell; ++i)
        sx[i] = static_cast<float>(smooth(static_cast<double>(i) / cell));
    for (int row = 0; row < kRows; ++row) {
        const double fy = static_cast<double>(row) / cell + shift;
        const int iy = static_cast<int>(fy);
        const auto sy = static_cast<float>(smooth(fy - iy));
        const float* top = values[iy];
        const float* bottom = values[iy + 1];
        for (int column = 0; column < kColumns; ++column) {
            const int ix = column / cell;
            const float kx = sx[column % cell];
            const float a = top[ix] + (top[ix + 1] - top[ix]) * kx;
            const float b = bottom[ix] + (bottom[ix + 1] - bottom[ix]) * kx;
            out[row][column] += weight * (a + (b - a) * sy);
        }
    }
}

// Fire: flames rising from the bottom row, two layers of noise scrolling upwards, hottest at
// the bottom.
void drawFire(Frame& frame, std::int64_t f) {
    const double t = static_cast<double>(f) / kSceneFramesPerSecond;
    static const std::array<RGB8, 256> flame = [] {
        static constexpr RGB8 stops[] = {{0, 0, 0},      {90, 4, 0},     {190, 30, 0},
                                         {255, 90, 0},   {255, 160, 20}, {255, 220, 90},
                                         {255, 245, 200}};
        std::array<RGB8, 256> lut{};
        for (int i = 0; i < 256; ++i)
            lut[static_cast<std::size_t>(i)] = ramp(stops, i / 255.0);
        return lut;
    }();
    float noise[kRows][kColumns] = {};
    addValueNoise(noise, 1, 4, t * 7.0, 0.65f);
    addValueNoise(noise, 2, 2, t * 11.0, 0.35f);
    for (int row = 0; row < kRows; ++row) {
        const float height = (kRows - 1 - row) / static_cast<float>(kRows - 1);  // 0 at bottom
        for (int column = 0; column < kColumns; ++column) {
            const float heat = noise[row][column] * 1.25f + 0.35f - height * 1.3f;
            const int index = static_cast<int>(heat * 255.0f);
            frame.dots[static_cast<std::size_t>(row * kColumns + column)] =
                flame[static_cast<std::size_t>(std::clamp(index, 0, 255))];
        }
    }
}

// Drive: a car seen from behind on a road that winds towards the horizon at sunset.
void drawDrive(Frame& frame, std::int64_t f) {
    const double t = static_cast<double>(f) / kSceneFramesPerSecond;
    constexpr int horizon = 5;
    static constexpr RGB8 sky[horizon] = {
        {28, 8, 56}, {70, 18, 90}, {150, 40, 90}, {225, 80, 60}, {255, 140, 50}};
    const double curve = std::sin(t * 0.23) * 0.7 + std::sin(t * 0.071 + 1) * 0.3;
    const double sunX = 20 - curve * 8;
    for (int row = 0; row < horizon; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            RGB8 c = sky[row];
            const double dx = column + 0.5 - sunX;
            const double dy = row + 0.5 - horizon;
            if (dx * dx + dy * dy < 3.4 * 3.4)
                c = row >= 3 ? RGB8{255, 190, 80} : RGB8{255, 170, 70};
            frame.dots[static_cast<std::size_t>(row * kColumns + column)] = c;
        }
    }
    const RGB8 ground{30, 14, 40};
    const RGB8 asphalt{58, 48, 72};
    const RGB8 edge{230, 190, 210};
    const RGB8 line{255, 220, 120};
    for (int row = horizon; row < kRows; ++row) {
        const double z = (row - horizon + 1) / static_cast<double>(kRows - horizon);  // near: 1
        const double half = 0.7 + 16.0 * z;
        const double centre = 20 + curve * 15 * (1 - z) * (1 - z);
        // Distance along the road: far rows are spread out, near rows close together.
        const double distance = 1.0 / (z + 0.08);
        double dash = distance * 0.9 + t * 2.6;
        dash -= std::floor(dash);
        for (int column = 0; column < kColumns; ++column) {
            const double d = std::fabs(column + 0.5 - centre);
            RGB8 c = lerp(ground, RGB8{16, 8, 22}, z);
            if (d < half) {
                c = asphalt;
                if (d > half - 1.0)
                    c = scaled(edge, 0.45 + 0.55 * z);
                else if (d < 0.5 + 0.25 * z && dash < 0.5)
                    c = scaled(line, 0.5 + 0.5 * z);
            }
            frame.dots[static_cast<std::size_t>(row * kColumns + column)] = c;
        }
    }
    // The car: roof, rear window, body with tail lights, bumper with the plate, tyres.
    static constexpr const char* car[] = {
        "..RRRRRR..", ".RGGGGGGR.", "LBBBBBBBBL", "BBBBPPBBBB", "KK......KK",
    };
    const int left = 15 + static_cast<int>(std::lround(curve * 1.0));
    const int top = kRows - 5;
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 10; ++c) {
            RGB8 colour;
            switch (car[r][c]) {
                case 'R':
                    colour = {150, 20, 34};
                    break;
                case 'G':
                    colour = {70, 84, 140};
                    break;
                case 'B':
                    colour = {205, 32, 44};
                    break;
                case 'L':
                    colour = {255, 70, 60};
                    break;
                case 'P':
                    colour = {225, 225, 205};
                    break;
                case 'K':
                    colour = {34, 32, 40};
                    break;
                default:
                    continue;
            }
            frame.set(left + c, top + r, colour);
        }
    }
}

}  // namespace

std::uint64_t sceneHash(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    const std::uint64_t hd = mix(d + 0x8CB92BA72F3D8DD7ull);
    const std::uint64_t hc = mix((c + 0x632BE59BD9B4E019ull) ^ hd);
    const std::uint64_t hb = mix((b + 0x9E3779B97F4A7C15ull) ^ hc);
    return mix(a ^ hb);
}

std::int64_t sceneFrameIndex(Date at) {
    if (!at.isRepresentable())
        return 0;
    return static_cast<std::int64_t>(std::floor(at.seconds * kSceneFramesPerSecond));
}

void drawScene(Frame& frame, Backdrop scene, Date at) {
    frame = Frame{};
    const std::int64_t f = sceneFrameIndex(at);
    switch (scene) {
        case Backdrop::Rain:
            drawRain(frame, f);
            break;
        case Backdrop::Stars:
            drawStars(frame, f);
            break;
        case Backdrop::Lava:
            drawLava(frame, f);
            break;
        case Backdrop::Fire:
            drawFire(frame, f);
            break;
        case Backdrop::Drive:
            drawDrive(frame, f);
            break;
    }
}

}  // namespace velmora::compositor

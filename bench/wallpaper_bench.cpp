// Sampling a picture of the largest size a conversion makes into the panel's 40 x 16 dots, as
// the preview does on every redraw.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "kit/wallpaper/wallpaper_image.h"

namespace {

velmora::WallpaperImage largestPicture(bool fill) {
    velmora::WallpaperImage image;
    image.width = 160;
    image.height = 160;
    image.fill = fill;
    image.rgb.resize(160 * 160 * 3);
    for (std::size_t i = 0; i < image.rgb.size(); ++i) {
        image.rgb[i] = static_cast<std::uint8_t>(i * 31 + i / 480);
    }
    return image;
}

void sampleInto(benchmark::State& state, bool fill) {
    const velmora::WallpaperImage image = largestPicture(fill);
    for (auto _ : state) {
        auto dots = image.sample(40, 16);
        benchmark::DoNotOptimize(dots.data());
        benchmark::ClobberMemory();
    }
}

void BM_SampleFill160x160(benchmark::State& state) {
    sampleInto(state, true);
}
void BM_SampleFit160x160(benchmark::State& state) {
    sampleInto(state, false);
}

}  // namespace

BENCHMARK(BM_SampleFill160x160);
BENCHMARK(BM_SampleFit160x160);

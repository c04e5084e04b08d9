// Converting image files to wallpaper rasters of 160 pixels: a 4000 x 3000 JPEG photo, a
// 1000 x 1000 PNG with alpha, and the refusal of a 20000 x 20000 PNG bomb. The files are made
// once per run with ImageMagick's `convert` and libvips's `vips` command in a temporary folder.
// libvips's thread count follows VIPS_CONCURRENCY, so runs with different values compare it.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kit/wallpaper/wallpaper_image.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Files {
    Bytes jpeg;
    Bytes png;
    Bytes bomb;
};

Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Plasma fractals stand in for photographs: smooth areas and fine detail, so the JPEG carries
// a realistic amount of entropy.
std::optional<Files> makeFiles() {
    std::string pattern = (fs::temp_directory_path() / "velmora-decode-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    const fs::path dir = pattern;
    const std::string q = "'" + dir.string() + "/";
    const std::string commands[] = {
        "convert -seed 7 -size 4000x3000 plasma:fractal -quality 85 " + q + "photo.jpg'",
        "convert -seed 7 -size 1000x1000 plasma:fractal \\( -size 1000x1000 radial-gradient: \\) "
        "-alpha off -compose copyopacity -composite -depth 8 " +
            q + "alpha.png'",
        "vips black " + q + "bomb.png[bitdepth=1,compression=9]' 20000 20000",
    };
    std::optional<Files> files;
    bool made = true;
    for (const auto& command : commands) {
        made = made && std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    if (made) {
        files = Files{readAll(dir / "photo.jpg"), readAll(dir / "alpha.png"),
                      readAll(dir / "bomb.png")};
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return files;
}

const std::optional<Files>& files() {
    static const std::optional<Files> made = makeFiles();
    return made;
}

double peakRssMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void decodeBytes(benchmark::State& state, const Bytes Files::*which, bool expectPicture) {
    if (!files()) {
        state.SkipWithError("could not make the files: convert or vips missing");
        return;
    }
    const Bytes& bytes = (*files()).*which;
    for (auto _ : state) {
        auto image = velmora::WallpaperImage::decode(bytes, true, 160);
        if (image.has_value() != expectPicture) {
            state.SkipWithError("unexpected result");
            return;
        }
        benchmark::DoNotOptimize(image);
    }
    state.counters["file_kb"] = static_cast<double>(bytes.size()) / 1024.0;
    state.counters["peak_rss_mb"] = peakRssMb();
}

void BM_DecodeJpeg4000x3000(benchmark::State& state) {
    decodeBytes(state, &Files::jpeg, true);
}
void BM_DecodePngAlpha1000x1000(benchmark::State& state) {
    decodeBytes(state, &Files::png, true);
}
void BM_RefusePngBomb20000x20000(benchmark::State& state) {
    decodeBytes(state, &Files::bomb, false);
}

}  // namespace

BENCHMARK(BM_DecodeJpeg4000x3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePngAlpha1000x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefusePngBomb20000x20000)->Unit(benchmark::kMicrosecond);

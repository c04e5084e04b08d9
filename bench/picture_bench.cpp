// Picture conversion on camera-sized files, beside Qt's QImageReader as a reference that runs in
// the same kind of process. velmora/ converts the file by its path (WallpaperImage::decodeFile,
// the file streamed by libvips); velmora_bytes/ converts the whole file read into memory first
// (WallpaperImage::decode); qt/ reads the bytes in memory. bench/picture_bench.sh makes the files,
// runs each benchmark in a fresh process (so peak_MB, the process's VmHWM, belongs to that one
// case) and measures the other reference, vipsthumbnail, on the same files.
//
// Environment: PICTURE_BENCH_DIR holds the files; when PICTURE_BENCH_OUT is set, each case
// writes its result there as a binary PPM so the script can judge whether it is right.
// Wall time: libvips decodes and resizes on worker threads.

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kit/wallpaper/wallpaper_image.h"

namespace {

constexpr int kSide = 160;

struct Raster {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

const char* kFiles[][2] = {
    {"jpeg", "photo.jpg"},          {"jpeg_orientation6", "photo-o6.jpg"},
    {"png16_alpha", "alpha16.png"}, {"webp", "photo.webp"},
    {"heic", "photo.heic"},         {"gif_3frames", "frames.gif"},
};

std::optional<std::string> pathOf(const char* name) {
    const char* folder = std::getenv("PICTURE_BENCH_DIR");
    if (folder == nullptr)
        return std::nullopt;
    return std::string(folder) + "/" + name;
}

std::optional<QByteArray> readFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// What a case converts: the file's path, and its bytes for the cases that read from memory.
struct Input {
    std::string path;
    QByteArray bytes;
};

std::optional<Raster> toRaster(std::optional<velmora::WallpaperImage> image) {
    if (!image)
        return std::nullopt;
    return Raster{static_cast<int>(image->width), static_cast<int>(image->height),
                  std::move(image->rgb)};
}

std::optional<Raster> velmoraFile(const Input& input) {
    return toRaster(velmora::WallpaperImage::decodeFile(input.path, true, kSide));
}

std::optional<Raster> velmoraBytes(const Input& input) {
    return toRaster(velmora::WallpaperImage::decode(
        std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(input.bytes.constData()),
            static_cast<std::size_t>(input.bytes.size())),
        true, kSide));
}

// What an application would do with Qt alone: let the reader scale while decoding and turn the
// picture upright, then blend over black (premultiplying is exactly that) and drop alpha.
std::optional<Raster> qtConvert(const Input& input) {
    QByteArray copy = input.bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid())
        return std::nullopt;
    if (size.width() > kSide || size.height() > kSide)
        reader.setScaledSize(size.scaled(kSide, kSide, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    Raster raster{rgba.width(), rgba.height(), {}};
    raster.rgb.reserve(static_cast<std::size_t>(rgba.width()) * rgba.height() * 3);
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar* row = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x)
            raster.rgb.insert(raster.rgb.end(), row + x * 4, row + x * 4 + 3);
    }
    return raster;
}

double statusMb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::string(field).size())) / 1024.0;
    }
    return -1;
}

QByteArray tinyPng() {
    QImage pixel(1, 1, QImage::Format_RGB888);
    pixel.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pixel.save(&buffer, "PNG");
    return bytes;
}

void writePpm(const std::string& name, const Raster& raster) {
    const char* folder = std::getenv("PICTURE_BENCH_OUT");
    if (folder == nullptr)
        return;
    std::ofstream out(std::string(folder) + "/" + name + ".ppm", std::ios::binary);
    out << "P6\n" << raster.width << " " << raster.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(raster.rgb.data()),
              static_cast<std::streamsize>(raster.rgb.size()));
}

template <std::optional<Raster> (*Convert)(const Input&), bool kFromMemory>
void convertFile(benchmark::State& state, std::string name, const char* file) {
    // The process with its decoder libraries loaded and set up, before any real picture:
    // peak_MB minus this is what the conversion itself costs.
    const char* folder = std::getenv("PICTURE_BENCH_OUT");
    const std::string tiny = std::string(folder ? folder : "/tmp") + "/picture-bench-tiny.png";
    {
        QFile out(QString::fromStdString(tiny));
        if (out.open(QIODevice::WriteOnly))
            out.write(tinyPng());
    }
    benchmark::DoNotOptimize(Convert(Input{tiny, tinyPng()}));
    const double baseMb = statusMb("VmRSS:");
    const auto path = pathOf(file);
    const QFileInfo info(path ? QString::fromStdString(*path) : QString());
    if (!path || !info.isFile()) {
        state.SkipWithError("file missing: set PICTURE_BENCH_DIR (bench/picture_bench.sh does)");
        return;
    }
    // The cases that read by path never hold the file in memory.
    Input input{*path, {}};
    if (kFromMemory)
        input.bytes = readFile(*path).value_or(QByteArray());
    const double fileMb = static_cast<double>(info.size()) / (1024.0 * 1024.0);
    // The first call, untimed, also sets up the decoder libraries.
    const auto first = Convert(input);
    if (!first) {
        state.SkipWithError("could not convert the file");
        return;
    }
    writePpm(name, *first);
    for (auto _ : state) {
        auto raster = Convert(input);
        benchmark::DoNotOptimize(raster);
    }
    state.counters["width"] = first->width;
    state.counters["height"] = first->height;
    state.counters["file_MB"] = fileMb;
    state.counters["base_MB"] = baseMb;
    state.counters["peak_MB"] = statusMb("VmHWM:");
}

template <std::optional<Raster> (*Convert)(const Input&), bool kFromMemory>
void add(const char* impl, const char* name, const char* file) {
    const std::string benchName = std::string(impl) + "/" + name;
    benchmark::RegisterBenchmark(benchName.c_str(), convertFile<Convert, kFromMemory>,
                                 std::string(impl) + "-" + name, file)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
}

[[maybe_unused]] const bool kRegistered = [] {
    for (const auto& [name, file] : kFiles) {
        add<velmoraFile, false>("velmora", name, file);
        add<velmoraBytes, true>("velmora_bytes", name, file);
        add<qtConvert, true>("qt", name, file);
    }
    return true;
}();

}  // namespace

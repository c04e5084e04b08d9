#!/bin/sh
# Picture conversion against two references on the same camera-sized files, in one run:
# velmora's conversion (from the file's path, and from the file's bytes in memory) and Qt's
# QImageReader in-process (bench/picture_bench.cpp, one fresh process per case so that its peak
# memory is its own), and the vipsthumbnail command (whole process: start-up included in its
# time and memory).
#
# Usage: bench/picture_bench.sh [BUILD_DIR]   (default build-picbench, a Release build)
# Needs convert (ImageMagick), vips and vipsthumbnail (libvips-tools), hyperfine, python3 and
# /usr/bin/time. Everything is written to a temporary folder that is removed at the end.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-picbench}
bench=$build/bench/picture_bench
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 1; }
bench=$(cd "$(dirname "$bench")" && pwd)/picture_bench  # the script works in another folder

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-picture-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export MAGICK_TEMPORARY_PATH="$work"
mkdir "$work/in" "$work/out" "$work/truth"
cd "$work/in"

# Plasma fractals stand in for photographs: smooth areas and fine detail.
convert -seed 7 -size 6000x4000 plasma:fractal -quality 90 photo.jpg
# The same photo recorded as turned: EXIF orientation 6, inserted by hand because ImageMagick
# writes no EXIF block for an image it made itself.
python3 - <<'PY'
data = open("photo.jpg", "rb").read()
exif = (bytes.fromhex("FFE10022") + b"Exif\0\0" + bytes.fromhex(
    "4D4D002A00000008" "0001" "011200030000000100060000" "00000000"))
open("photo-o6.jpg", "wb").write(data[:2] + exif + data[2:])
PY
convert -seed 7 -size 4000x3000 plasma:fractal \( -size 4000x3000 radial-gradient: \) \
    -alpha off -compose copyopacity -composite -depth 16 alpha16.png
convert -seed 9 -size 4032x2688 plasma:fractal -quality 95 source-4032.jpg
vips copy source-4032.jpg photo.webp[Q=85]
heic=yes
vips copy source-4032.jpg photo.heic[Q=60] 2>/dev/null || heic=no
convert -seed 1 -size 800x600 plasma:fractal -seed 2 plasma:fractal -seed 3 plasma:fractal \
    -loop 0 frames.gif

# What each file should look like at 160 pixels, made by ImageMagick, an independent decoder:
# upright, first frame, blended over black. WebP and HEIC are judged against their source.
truth() { convert "$1" -auto-orient -background black -alpha remove -alpha off \
    -thumbnail 160x160 "$work/truth/$2.ppm"; }
truth photo.jpg jpeg
truth photo-o6.jpg jpeg_orientation6
truth alpha16.png png16_alpha
truth source-4032.jpg webp
truth source-4032.jpg heic
truth 'frames.gif[0]' gif_3frames

# vipsthumbnail's own start-up memory, to set beside the in-process baselines.
convert -size 1x1 xc:white tiny.png
/usr/bin/time -f %M -o "$work/out/vt-base-mem.txt" vipsthumbnail tiny.png -s 160 \
    -o "$work/out/vt-tiny.png"

export PICTURE_BENCH_DIR="$work/in" PICTURE_BENCH_OUT="$work/out"
for case in jpeg:photo.jpg jpeg_orientation6:photo-o6.jpg png16_alpha:alpha16.png \
    webp:photo.webp heic:photo.heic gif_3frames:frames.gif; do
    name=${case%%:*} file=${case#*:}
    if [ "$name" = heic ] && [ "$heic" = no ]; then continue; fi
    for impl in velmora velmora_bytes qt; do
        "$bench" --benchmark_filter="^$impl/$name/" --benchmark_format=json \
            >"$work/out/$impl-$name.json" 2>/dev/null || true
    done
    vipsthumbnail "$file" -s 160 -o "$work/out/vt-$name.png"
    convert "$work/out/vt-$name.png" -background black -alpha remove -alpha off \
        "$work/out/vipsthumbnail-$name.ppm"
    hyperfine --style none --warmup 1 --runs 5 --export-json "$work/out/vt-$name-time.json" \
        "vipsthumbnail '$file' -s 160 -o '$work/out/vt-run-$name.png'" >/dev/null
    /usr/bin/time -f %M -o "$work/out/vt-$name-mem.txt" \
        vipsthumbnail "$file" -s 160 -o "$work/out/vt-run-$name.png"
done

echo "heic made: $heic"
ls -l "$work/in" | awk 'NR > 1 { printf "%-16s %8.1f MB\n", $9, $5 / 1048576 }'
WORK="$work" python3 - <<'PY'
import json, os, subprocess
work = os.environ["WORK"]
out, truth = work + "/out", work + "/truth"

def rmse(name, impl):
    a, b = f"{out}/{impl}-{name}.ppm", f"{truth}/{name}.ppm"
    if not os.path.exists(a):
        return None, "cannot read"
    size = lambda p: subprocess.run(["identify", "-format", "%wx%h", p],
                                    capture_output=True, text=True).stdout
    (aw, ah), (bw, bh) = (map(int, size(p).split("x")) for p in (a, b))
    # How the shorter side is rounded is free (160 x 106 or 160 x 107); more is a wrong shape.
    if abs(aw - bw) > 1 or abs(ah - bh) > 1:
        return None, f"{size(a)}, expected {size(b)}"
    if (aw, ah) != (bw, bh):
        a2 = a + ".resized.ppm"
        subprocess.run(["convert", a, "-resize", f"{bw}x{bh}!", a2], check=True)
        a = a2
    r = subprocess.run(["compare", "-metric", "RMSE", a, b, "null:"],
                       capture_output=True, text=True)
    return float(r.stderr.split("(")[1].rstrip(")")), size(a)

def inproc(impl, name):
    try:
        b = json.load(open(f"{out}/{impl}-{name}.json"))["benchmarks"][0]
    except (OSError, ValueError, IndexError, KeyError):
        return None, None
    if b.get("error_occurred"):
        return None, None
    return b["real_time"], (b["peak_MB"], b["peak_MB"] - b["base_MB"])

# Normalised RMSE against ImageMagick's picture; resampling filters differ, so small values
# are expected even when right. Wrong orientation, frame or alpha gives 0.1 and more.
LIMIT = 0.05
vt_base = int(open(f"{out}/vt-base-mem.txt").read().split()[-1]) / 1024
print("peak MB: the process's VmHWM; own MB: peak minus the process with its libraries set up")
print(f"{'file':18} {'impl':13} {'ms/call':>8} {'peak MB':>8} {'own MB':>7}  {'RMSE':>6}  right")
for name in ["jpeg", "jpeg_orientation6", "png16_alpha", "webp", "heic", "gif_3frames"]:
    if not os.path.exists(f"{truth}/{name}.ppm"):
        continue
    rows = {}
    for impl in ["velmora", "velmora_bytes", "qt", "vipsthumbnail"]:
        if impl == "vipsthumbnail":
            t = json.load(open(f"{out}/vt-{name}-time.json"))["results"][0]["mean"] * 1000
            m = int(open(f"{out}/vt-{name}-mem.txt").read().split()[-1]) / 1024
            m = (m, m - vt_base)
        else:
            t, m = inproc(impl, name)
        err, note = rmse(name, impl)
        ok = err is not None and err < LIMIT and t is not None
        rows[impl] = (t, m, ok)
        ts = f"{t:8.1f}" if t is not None else "       -"
        ms = f"{m[0]:8.1f} {m[1]:7.1f}" if m is not None else "       -       -"
        es = f"{err:6.3f}" if err is not None else "     -"
        print(f"{name:18} {impl:13} {ts} {ms}  {es}  {'yes' if ok else 'NO (' + note + ')'}")
    # Goals for the conversion from a path: time at most 1.25 x the fastest reference that gets
    # the file right; own memory at most 1.25 x vipsthumbnail's own (both stream the file).
    refs = [rows[r] for r in ("qt", "vipsthumbnail") if rows[r][2]]
    v = rows["velmora"]
    vt = rows["vipsthumbnail"]
    if refs and v[0] is not None:
        tgoal = 1.25 * min(r[0] for r in refs)
        ogoal = 1.25 * vt[1][1]
        print(f"{'':18} goal (path): time <= {tgoal:.1f} ms {'met' if v[0] <= tgoal else 'MISSED'}; "
              f"own <= {ogoal:.1f} MB {'met' if v[1][1] <= ogoal else 'MISSED'}")
    b = rows["velmora_bytes"]
    if refs and b[0] is not None:
        print(f"{'':18} from bytes: time <= {tgoal:.1f} ms {'met' if b[0] <= tgoal else 'MISSED'}")
PY

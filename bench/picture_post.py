#!/usr/bin/env python3
"""A big picture through the MCP endpoint: set_wallpaper with image_base64 against a real
`velmora --headless` (own HOME and XDG folders, loopback only, no device).

The picture is a 2600 x 1950 PNG of noise made here (about 15 MB, 20 MB as base64: noise does not
compress). The script posts it CALLS times, one call after another, and reports the time from
request to answer, the companion's resident memory at rest before the calls, its peak while
answering (sampled every 2 ms), and its resident memory at rest after the calls.

    bench/picture_post.py PATH_TO_VELMORA [--calls N]
"""
import argparse
import base64
import http.client
import json
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib


def noise_png(width, height, seed=7):
    rng = random.Random(seed)
    row_bytes = width * 3
    raw = bytearray()
    for _ in range(height):
        raw.append(0)  # filter: none
        raw += rng.randbytes(row_bytes)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + chunk(b"IEND", b""))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def parts(pid):
    """Resident memory split into the heap and stacks (anonymous) and mapped files (code)."""
    return rss_kb(pid, "RssAnon"), rss_kb(pid, "RssFile")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("velmora")
    parser.add_argument("--calls", type=int, default=10)
    args = parser.parse_args()

    png = noise_png(2600, 1950)
    body = json.dumps({
        "jsonrpc": "2.0", "id": 1, "method": "tools/call",
        "params": {"name": "set_wallpaper",
                   "arguments": {"image_base64": base64.b64encode(png).decode()}},
    }).encode()
    print(f"PNG {len(png) / 1e6:.1f} MB, request body {len(body) / 1e6:.1f} MB")

    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data",
                   XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
                   XDG_RUNTIME_DIR=f"{home}/run", VELMORA_MCP_PORT=str(port))
        os.makedirs(f"{home}/run", mode=0o700)
        proc = subprocess.Popen([args.velmora, "--headless", "--no-advertise"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(2)
            idle = rss_kb(proc.pid)
            idle_parts = parts(proc.pid)

            peak = [idle]
            sampling = [True]

            def sample():
                while sampling[0]:
                    peak[0] = max(peak[0], rss_kb(proc.pid))
                    time.sleep(0.002)

            sampler = threading.Thread(target=sample)
            sampler.start()
            times = []
            for _ in range(args.calls):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                start = time.perf_counter()
                conn.request("POST", "/mcp", body, {
                    "Content-Type": "application/json",
                    "Accept": "application/json, text/event-stream"})
                reply = conn.getresponse().read()
                times.append(time.perf_counter() - start)
                conn.close()
                result = json.loads(reply)["result"]
                if result.get("isError"):
                    sys.exit(f"set_wallpaper failed: {result}")
            sampling[0] = False
            sampler.join()
            time.sleep(2)
            after = rss_kb(proc.pid)
            after_parts = parts(proc.pid)
        finally:
            proc.terminate()
            proc.wait()

    print(f"answer: median {statistics.median(times) * 1000:.0f} ms, "
          f"first {times[0] * 1000:.0f} ms, min {min(times) * 1000:.0f} ms, "
          f"max {max(times) * 1000:.0f} ms over {len(times)} calls")
    print(f"resident: idle {idle / 1024:.1f} MB, peak {peak[0] / 1024:.1f} MB "
          f"({(peak[0] - idle) / 1024:.1f} MB above idle, "
          f"{(peak[0] - idle) * 1024 / len(body):.2f}x the body), "
          f"after the calls {after / 1024:.1f} MB ({(after - idle) / 1024:+.1f} MB)")
    print(f"anonymous {idle_parts[0] / 1024:.1f} -> {after_parts[0] / 1024:.1f} MB, "
          f"mapped files {idle_parts[1] / 1024:.1f} -> {after_parts[1] / 1024:.1f} MB")


if __name__ == "__main__":
    main()

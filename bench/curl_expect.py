#!/usr/bin/env python3
"""curl against a real `velmora --headless` (own HOME and XDG folders, loopback only, no device):
a 20 MB set_wallpaper and a 40-byte ping, each sent as curl sends it by default and again with
the `Expect` header removed (`-H 'Expect:'`), plus a ping that asks for `100 Continue`. With
--chunked, also the picture sent in chunks from a pipe (`-H 'Transfer-Encoding: chunked'
--data-binary @-`, which an endpoint without chunked bodies answers with a parse error).

curl asks for `100 Continue` before any body over 1 MiB and waits up to a second for it before
sending the body anyway; a server that never answers it costs every big request that second.

The picture is the noise PNG of bench/picture_post.py (2600 x 1950, about 15 MB, 20 MB as
base64). Every case is run CALLS times, the cases interleaved; each call is one curl process,
timed by curl itself (`%{time_total}`), its answer checked.

    bench/curl_expect.py PATH_TO_VELMORA [--calls N] [--chunked]
"""
import argparse
import base64
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from picture_post import free_port, noise_png  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("velmora")
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--chunked", action="store_true")
    args = parser.parse_args()

    png = noise_png(2600, 1950)
    picture = json.dumps({
        "jsonrpc": "2.0", "id": 1, "method": "tools/call",
        "params": {"name": "set_wallpaper",
                   "arguments": {"image_base64": base64.b64encode(png).decode()}},
    }).encode()
    ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}'
    print(f"PNG {len(png) / 1e6:.1f} MB, set_wallpaper body {len(picture) / 1e6:.1f} MB, "
          f"ping body {len(ping)} bytes")

    with tempfile.TemporaryDirectory() as home:
        with open(f"{home}/picture.json", "wb") as f:
            f.write(picture)
        with open(f"{home}/ping.json", "wb") as f:
            f.write(ping)
        port = free_port()
        url = f"http://127.0.0.1:{port}/mcp"
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data",
                   XDG_CONFIG_HOME=f"{home}/config", XDG_CACHE_HOME=f"{home}/cache",
                   XDG_RUNTIME_DIR=f"{home}/run", VELMORA_MCP_PORT=str(port))
        os.makedirs(f"{home}/run", mode=0o700)
        proc = subprocess.Popen([args.velmora, "--headless", "--no-advertise"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cases = [
            ("set_wallpaper 20 MB, curl's default headers", "picture.json", []),
            ("set_wallpaper 20 MB, -H 'Expect:'", "picture.json", ["-H", "Expect:"]),
            ("ping, curl's default headers", "ping.json", []),
            ("ping, -H 'Expect: 100-continue'", "ping.json", ["-H", "Expect: 100-continue"]),
        ]
        if args.chunked:
            cases.append(("set_wallpaper 20 MB, chunked from a pipe", "picture.json",
                          ["-H", "Transfer-Encoding: chunked"]))
        times = {name: [] for name, _, _ in cases}
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            time.sleep(1)
            for _ in range(args.calls):
                for name, body, extra in cases:
                    piped = "Transfer-Encoding: chunked" in extra
                    with open(f"{home}/{body}", "rb") as source:
                        out = subprocess.run(
                            ["curl", "-sS", "--noproxy", "*", "-o", f"{home}/answer.json",
                             "-w", "%{http_code} %{time_total}",
                             "-H", "Content-Type: application/json", *extra,
                             "--data-binary", "@-" if piped else f"@{home}/{body}", url],
                            stdin=source if piped else subprocess.DEVNULL,
                            capture_output=True, text=True, check=True).stdout.split()
                    answer = json.load(open(f"{home}/answer.json"))
                    if out[0] != "200" or answer.get("result", {}).get("isError", False) \
                            or "error" in answer:
                        sys.exit(f"{name}: HTTP {out[0]}, {answer}")
                    times[name].append(float(out[1]))
        finally:
            proc.terminate()
            proc.wait()

    for name, _, _ in cases:
        t = times[name]
        print(f"{name:46} median {statistics.median(t) * 1000:6.0f} ms "
              f"(min {min(t) * 1000:.0f}, max {max(t) * 1000:.0f}) over {len(t)} calls")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Notices from a script to the dots (bench/README.md, "Notices").

Starts a private companion (velmora --headless) and velmora-display with --frame-out on a private
Xvfb server, admits the display, and measures:
  - the time from the answer to POST /api/notify to the first frame that differs, for notices
    posted one at a time (each a new text under one name, so it replaces the one showing);
  - then a script posting 1,000 notices a second for 10 s (names cycling over 200, so the queue
    stays full and notices are pushed out), while another connection reads list_tasks 20 times a
    second: list_tasks' latency (p50, p99, max), the notices answered and refused, and the
    companion's resident memory before, after and at its peak.

usage: bench/notice_bench.py VELMORA VELMORA_DISPLAY [--notices N] [--rate N] [--seconds N]
Build both in a Release tree for figures that mean anything.
"""
import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from picture_post import free_port, rss_kb  # noqa: E402


def post_notice(conn, body):
    conn.request("POST", "/api/notify", body=json.dumps(body),
                 headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    response.read()
    return response.status


def list_tasks(port, n):
    body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "tools/call",
                       "params": {"name": "list_tasks", "arguments": {}}})
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/mcp", body=body,
              headers={"Content-Type": "application/json",
                       "Accept": "application/json, text/event-stream"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


def under_flood(flood, mcp_port, pid, seconds):
    """Runs flood(stop) on a thread of its own for `seconds`, while list_tasks is read 20 times
    a second and the process `pid`'s memory is watched. Returns the reads' latencies in ms and
    the peak VmRSS in kB."""
    stop = threading.Event()
    peak = [rss_kb(pid)]

    def watch_memory():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            time.sleep(0.05)

    threads = [threading.Thread(target=flood, args=(stop,)),
               threading.Thread(target=watch_memory)]
    for t in threads:
        t.start()
    reads = []
    deadline = time.perf_counter() + seconds
    n = 0
    while time.perf_counter() < deadline:
        t0 = time.perf_counter()
        if list_tasks(mcp_port, n) != 200:
            print("list_tasks failed during the flood")
        reads.append((time.perf_counter() - t0) * 1000)
        n += 1
        time.sleep(max(0.0, 0.05 - (time.perf_counter() - t0)))
    stop.set()
    for t in threads:
        t.join()
    return reads, peak[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velmora")
    ap.add_argument("display")
    ap.add_argument("--notices", type=int, default=200, help="notices timed to the frame")
    ap.add_argument("--rate", type=int, default=1000, help="notices a second in the flood")
    ap.add_argument("--seconds", type=float, default=10, help="length of the flood")
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="velmora-notice-bench-")
    env = dict(os.environ)
    mcp_port = free_port()
    env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/config",
                "XDG_DATA_HOME": f"{home}/data", "XDG_RUNTIME_DIR": f"{home}/run",
                "VELMORA_PEER_ADDRESS": "127.0.0.1",
                "VELMORA_PEER_PORT": str(free_port()), "VELMORA_MCP_PORT": str(mcp_port)})
    os.makedirs(f"{home}/run", mode=0o700)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    procs = []
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24",
                                 "-nolisten", "tcp"], stdout=subprocess.PIPE)
        procs.append(xvfb)
        env["DISPLAY"] = ":" + xvfb.stdout.readline().decode().strip()
        env["QT_QPA_PLATFORM"] = "xcb"
        companion_env = dict(env)
        companion_env.pop("DISPLAY")
        companion = subprocess.Popen([args.velmora, "--headless", "--no-advertise"],
                                     env=companion_env, stderr=subprocess.DEVNULL)
        procs.append(companion)
        while subprocess.run([args.velmora, "devices"], env=companion_env,
                             capture_output=True).returncode != 0:
            time.sleep(0.2)
        frame = f"{home}/frame.png"
        display = subprocess.Popen(
            [args.display, "--host", f"127.0.0.1:{env['VELMORA_PEER_PORT']}", "--size",
             "1200x480", "--24h", "--no-night-dim", "--frame-out", frame],
            env=env, stderr=subprocess.DEVNULL)
        procs.append(display)
        id_file = f"{home}/config/velmora-display/device-id"
        while not os.path.exists(id_file):
            time.sleep(0.1)
        device = open(id_file).read().strip()
        while subprocess.run([args.velmora, "allow", device], env=companion_env,
                             capture_output=True).returncode != 0:
            time.sleep(0.5)
        while not os.path.exists(frame):
            time.sleep(0.1)
        time.sleep(2)

        conn = http.client.HTTPConnection("127.0.0.1", mcp_port, timeout=30)
        latencies = []
        for n in range(args.notices):
            before = open(frame, "rb").read()
            status = post_notice(conn, {"name": "bench", "text": f"N{n}", "icon": "bell",
                                        "progress": n % 101, "hold": True})
            answered = time.perf_counter()
            if status not in (200, 201):
                print(f"POST /api/notify answered {status}")
                return 1
            while open(frame, "rb").read() == before:
                if time.perf_counter() - answered > 5:
                    print(f"notice {n} never reached the frame")
                    return 1
                time.sleep(0.0005)
            latencies.append((time.perf_counter() - answered) * 1000)
            time.sleep(0.02)
        print(f"POST /api/notify answer -> frame: median {percentile(latencies, 0.5):.1f} ms, "
              f"p99 {percentile(latencies, 0.99):.1f} ms, max {max(latencies):.1f} ms "
              f"over {len(latencies)} notices")

        rss_before = rss_kb(companion.pid)
        counts = {}

        def flood(stop):
            c = http.client.HTTPConnection("127.0.0.1", mcp_port, timeout=30)
            start = time.perf_counter()
            n = 0
            while not stop.is_set():
                due = start + n / args.rate
                now = time.perf_counter()
                if due > now:
                    time.sleep(due - now)
                status = post_notice(c, {"name": f"flood-{n % 200}", "text": f"Flood {n}",
                                         "priority": ("low", "normal", "high")[n % 3]})
                counts[status] = counts.get(status, 0) + 1
                n += 1

        reads, peak = under_flood(flood, mcp_port, companion.pid, args.seconds)
        posted = sum(counts.values())
        print(f"flood: {posted} notices in {args.seconds:.0f} s "
              f"({posted / args.seconds:.0f}/s), answers {dict(sorted(counts.items()))}")
        print(f"list_tasks during the flood: median {percentile(reads, 0.5):.1f} ms, "
              f"p99 {percentile(reads, 0.99):.1f} ms, max {max(reads):.1f} ms "
              f"over {len(reads)} reads")
        time.sleep(1)
        print(f"companion memory: VmRSS {rss_before / 1024:.1f} MB before, "
              f"peak {peak / 1024:.1f} MB, {rss_kb(companion.pid) / 1024:.1f} MB after")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

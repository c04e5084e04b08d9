#!/usr/bin/env python3
"""The network LED outputs' costs (bench/README.md, "The LED outputs").

Starts a private companion (velmora --headless) and velmora-display --headless (no window, no
display server), admits the display, shows the fire scene (30 frames a second) and measures:
  - the display's CPU (user + system time over a window of seconds) with no --output, then with
    five (ddp, artnet, sacn, wled, ft) to receivers on 127.0.0.1 in this process;
  - the time from an MCP add_task answer to the first DDP packet with the push flag that carries
    the changed frame, over a number of tasks (tasks mode, nothing else moving).

usage: bench/led_output_bench.py VELMORA VELMORA_DISPLAY [--seconds N] [--tasks N]
Build both in a Release tree for figures that mean anything.
"""
import argparse
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from display_bench import Mcp, cpu_seconds  # noqa: E402
from picture_post import free_port  # noqa: E402


class Drain(threading.Thread):
    """Reads and drops everything sent to a few UDP sockets."""

    def __init__(self, sockets):
        super().__init__(daemon=True)
        self.sockets = sockets
        self.stop = False

    def run(self):
        while not self.stop:
            ready, _, _ = select.select(self.sockets, [], [], 0.2)
            for s in ready:
                s.recv(65536)


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velmora")
    ap.add_argument("display")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--tasks", type=int, default=200)
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="velmora-led-bench-")
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/config",
                "XDG_DATA_HOME": f"{home}/data", "XDG_RUNTIME_DIR": f"{home}/run",
                "VELMORA_PEER_ADDRESS": "127.0.0.1",
                "VELMORA_PEER_PORT": str(free_port()), "VELMORA_MCP_PORT": str(free_port())})
    os.makedirs(f"{home}/run", mode=0o700)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    procs = []
    try:
        procs.append(subprocess.Popen([args.velmora, "--headless", "--no-advertise"], env=env,
                                      stderr=subprocess.DEVNULL))
        while subprocess.run([args.velmora, "devices"], env=env,
                             capture_output=True).returncode != 0:
            time.sleep(0.2)
        port = env["VELMORA_PEER_PORT"]
        mcp = Mcp(int(env["VELMORA_MCP_PORT"]))

        def start_display(*outputs):
            extra = [a for url in outputs for a in ("--output", url)]
            p = subprocess.Popen(
                [args.display, "--headless", "--host", f"127.0.0.1:{port}", "--24h",
                 "--no-night-dim", *extra], env=env, stderr=subprocess.DEVNULL)
            procs.append(p)
            return p

        def stop(p):
            p.terminate()
            p.wait(10)
            procs.remove(p)

        display = start_display()
        id_file = f"{home}/config/Velmora Display/device-id"
        while not os.path.exists(id_file):
            time.sleep(0.1)
        device = open(id_file).read().strip()
        while subprocess.run([args.velmora, "allow", device], env=env,
                             capture_output=True).returncode != 0:
            time.sleep(0.5)
        mcp.call("list_tasks", {})
        mcp.call("set_scene", {"scene": "fire"})

        def cpu_while(p, label):
            time.sleep(3)  # connected and past any transition
            before = cpu_seconds(p.pid)
            time.sleep(args.seconds)
            used = cpu_seconds(p.pid) - before
            share = 100 * used / args.seconds
            print(f"{label}: {share:.2f} % of one core over {args.seconds:.0f} s")
            return share

        none = cpu_while(display, "scene fire, no outputs")
        stop(display)

        receivers = [udp() for _ in range(5)]
        drain = Drain(receivers[1:])
        drain.start()
        ddp = receivers[0]
        p = [r.getsockname()[1] for r in receivers]
        display = start_display(f"ddp://127.0.0.1:{p[0]}", f"artnet://127.0.0.1:{p[1]}",
                                f"sacn://127.0.0.1:{p[2]}", f"wled://127.0.0.1:{p[3]}",
                                f"ft://127.0.0.1:{p[4]}")
        five = cpu_while(display, "scene fire, five outputs")
        print(f"five outputs cost {five - none:.2f} % of one core more")

        # Latency: the DDP receiver reads in this thread from here on.
        mcp.call("set_mode", {"mode": "tasks"})
        ddp.setblocking(False)

        def frames():
            """Whole DDP frames read so far (each ends with a push flag)."""
            buf = bytearray(1920)
            while True:
                try:
                    d = ddp.recv(2000)
                except BlockingIOError:
                    return
                offset = int.from_bytes(d[4:8], "big")
                buf[offset:offset + len(d) - 10] = d[10:]
                if d[0] & 0x01:
                    yield bytes(buf)

        time.sleep(2)
        last = None
        for f in frames():
            last = f
        latencies = []
        for n in range(args.tasks):
            mcp.call("add_task", {"title": f"T{n}", "make_current": True})
            answered = time.perf_counter()
            changed = False
            while not changed:
                for f in frames():
                    if f != last:
                        changed = True
                        last = f
                if not changed:
                    select.select([ddp], [], [], 0.5)
            latencies.append((time.perf_counter() - answered) * 1000)
            time.sleep(0.05)
            for f in frames():
                last = f
        latencies.sort()
        pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print(f"add_task answer -> first DDP frame: median {pick(0.5):.1f} ms, "
              f"p99 {pick(0.99):.1f} ms, max {latencies[-1]:.1f} ms over {len(latencies)} tasks")
        drain.stop = True
    finally:
        for proc in reversed(procs):
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

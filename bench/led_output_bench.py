#!/usr/bin/env python3
"""The network LED outputs' costs (bench/README.md, "The LED outputs").

Starts a private companion (velmora --headless) and velmora-display --headless (no window, no
display server), admits the display, shows the fire scene (30 frames a second) and measures:
  - the display's CPU (user + system time over a window of seconds) with no --output, then with
    five (ddp, artnet, sacn, wled, ft) to receivers on 127.0.0.1 in this process;
  - the time from an MCP add_task answer to the first DDP packet with the push flag that carries
    the changed frame, over a number of tasks (tasks mode, nothing else moving);
  - the time from SIGTERM to the black DDP frame and to the process's end, with the five outputs,
    over a number of quits, and how many E1.31 stream-terminated packets came each time.

usage: bench/led_output_bench.py VELMORA VELMORA_DISPLAY [--seconds N] [--tasks N] [--quits N]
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
    ap.add_argument("--quits", type=int, default=20)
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
        id_file = f"{home}/config/velmora-display/device-id"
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
        stop(display)

        # Quitting: SIGTERM to the black DDP frame (its push packet) and to the process's end.
        to_black, to_end, terminated = [], [], []
        for _ in range(args.quits):
            socks = [udp() for _ in range(5)]
            p = [r.getsockname()[1] for r in socks]
            display = start_display(f"ddp://127.0.0.1:{p[0]}", f"artnet://127.0.0.1:{p[1]}",
                                    f"sacn://127.0.0.1:{p[2]}", f"wled://127.0.0.1:{p[3]}",
                                    f"ft://127.0.0.1:{p[4]}")
            for s in socks:
                s.setblocking(False)
            pushed = False
            while not pushed:
                select.select([socks[0]], [], [], 0.5)
                while True:
                    try:
                        pushed |= bool(socks[0].recv(2000)[0] & 0x01)
                    except BlockingIOError:
                        break
            ended = []
            waiter = threading.Thread(
                target=lambda d=display: (d.wait(), ended.append(time.perf_counter())))
            sent = time.perf_counter()
            display.terminate()
            waiter.start()
            black_at = end_at = None
            ends = 0
            frame = bytearray(1920)
            while end_at is None or black_at is None:
                ready, _, _ = select.select(socks, [], [], 0.005)
                now = time.perf_counter()
                for s in ready:
                    while True:
                        try:
                            d = s.recv(2000)
                        except BlockingIOError:
                            break
                        if s is socks[0]:
                            offset = int.from_bytes(d[4:8], "big")
                            frame[offset:offset + len(d) - 10] = d[10:]
                            if d[0] & 0x01 and not any(frame):
                                black_at = now
                        elif s is socks[2] and d[112] & 0x40:
                            ends += 1
                if ended:
                    end_at = ended[0]
                if now - sent > 10:
                    break
            waiter.join(10)
            procs.remove(display)
            for s in socks:
                s.close()
            if black_at is not None and end_at is not None:
                to_black.append((black_at - sent) * 1000)
                to_end.append((end_at - sent) * 1000)
            terminated.append(ends)
        for label, values in (("SIGTERM -> black DDP frame", to_black),
                              ("SIGTERM -> process ended", to_end)):
            values.sort()
            if values:
                print(f"{label}: min {values[0]:.2f} ms, median {values[len(values) // 2]:.2f} "
                      f"ms, max {values[-1]:.2f} ms over {len(values)} quits")
        print(f"E1.31 stream-terminated packets a quit (4 universes x 3): "
              f"{sorted(set(terminated))}; quits without a black frame or an end: "
              f"{args.quits - len(to_black)}")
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

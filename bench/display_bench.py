#!/usr/bin/env python3
"""The display app's costs (bench/README.md, "The display app").

Starts a private companion (velmora --headless) and velmora-display in a 1200 x 480 window on a
private Xvfb server, admits the display, and measures:
  - the display's CPU (user + system time over a window of seconds) while the plain clock shows
    and while each scene animates, with nothing but the window to draw to;
  - its resident memory (VmRSS, VmHWM);
  - then, started again with --frame-out, the CPU of a scene with that file written at every
    frame, and the time from an MCP add_task answer to the first frame read through that file
    that differs, over a number of tasks.

Last, against a stand-in companion of its own (TLS 1.3 with an EC P-256 certificate, speaking
the frames of docs/peer-protocol.md), it sends velmora-display a snapshot of the largest size the
protocol carries (32 MiB) while a scene animates, and reads every frame through --frame-stream:
how long until the snapshot shows (the last changing frame, less the 300 ms transition) and the
longest pause between frames meanwhile (a window that keeps its clock pauses about 1/30 s).
Then the same stand-in floods it with small snapshots as fast as TCP lets them through, and
times how long a change of the current task takes to reach the frame while the flood goes on,
and how long a key (a, then Escape) takes to change the frame, with and without the flood.

usage: bench/display_bench.py VELMORA VELMORA_DISPLAY [--seconds N] [--tasks N]
                              [--only-snapshot | --only-flood] [--probes N]
Build both in a Release tree for figures that mean anything.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from picture_post import free_port, rss_kb  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


class Mcp:
    def __init__(self, port):
        self.port = port
        self.n = 0

    def call(self, name, arguments):
        self.n += 1
        body = json.dumps({"jsonrpc": "2.0", "id": self.n, "method": "tools/call",
                           "params": {"name": name, "arguments": arguments}})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("POST", "/mcp", body, {"Content-Type": "application/json",
                                         "Accept": "application/json, text/event-stream"})
        answer = c.getresponse().read()
        c.close()
        return json.loads(answer)


def frame(kind, payload):
    return struct.pack(">IB", len(payload), kind) + payload


def read_frame(conn):
    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = conn.recv(n - len(out))
            if not chunk:
                raise ConnectionError("closed")
            out += chunk
        return out
    length, kind = struct.unpack(">IB", exactly(5))
    return kind, exactly(length)


def snapshot(revision, mode, tasks, current=None, scene=None):
    ms = int(time.time() * 1000)
    state = {"revision": revision, "tasks": tasks, "currentUpdatedAt": ms, "mode": mode,
             "modeUpdatedAt": ms}
    if current:
        state["currentID"] = current
    if scene:
        state["look"] = {"scene": scene, "showPicture": False, "behindClock": False}
        state["lookUpdatedAt"] = ms
    return json.dumps({"v": 1, "msg": {"snapshot": {"_0": state}}},
                      separators=(",", ":")).encode()


class StandIn:
    """A stand-in companion (TLS 1.3, EC P-256) and a velmora-display started against it with
    --frame-stream; every streamed frame is kept with the time it was read."""

    def __init__(self, display_binary, home, env, name):
        key, cert = f"{home}/host-key.pem", f"{home}/host-cert.pem"
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=bench"], check=True, capture_output=True)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_3
        tls.load_cert_chain(cert, key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        port = self.listener.getsockname()[1]
        fifo = f"{home}/{name}.fifo"
        os.mkfifo(fifo)
        self.frames = []  # (time read, the frame's 1920 bytes)
        self.stop = threading.Event()
        self.reader = threading.Thread(target=self._read_stream, args=(fifo,))
        self.reader.start()
        self.display = subprocess.Popen(
            [display_binary, "--host", f"127.0.0.1:{port}", "--config", f"{home}/{name}",
             "--size", "1200x480", "--frame-stream", fifo, "--24h", "--no-night-dim"], env=env,
            stderr=subprocess.DEVNULL)
        raw, _ = self.listener.accept()
        self.conn = tls.wrap_socket(raw, server_side=True)
        kind, _ = read_frame(self.conn)
        assert kind == 1, kind
        self.conn.sendall(frame(2, b"Bench"))

    def _read_stream(self, fifo):
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        have = b""
        while not self.stop.is_set():
            try:
                chunk = os.read(fd, 1920 - len(have))
            except BlockingIOError:
                chunk = b""
            if not chunk:
                time.sleep(0.0005)
                continue
            have += chunk
            if len(have) == 1920:
                self.frames.append((time.perf_counter(), have))
                have = b""
        os.close(fd)

    @property
    def stamps(self):
        return [t for t, _ in self.frames]

    def close(self):
        self.conn.close()
        self.stop.set()
        self.reader.join()
        self.display.terminate()
        self.display.wait(10)
        self.listener.close()


def largest_snapshot(display_binary, home, env):
    """The 32 MiB snapshot against a stand-in companion; prints the figures."""
    companion = StandIn(display_binary, home, env, "snapshot-display")
    conn = companion.conn
    try:
        conn.sendall(frame(4, snapshot(1, "wallpaper", [], scene="fire")))
        time.sleep(3)
        title = "x" * 1000
        ms = int(time.time() * 1000)
        tasks, size = [], 0
        limit = 32 * 1024 * 1024 - 4096
        n = 0
        while True:
            task = {"id": "40000000-0000-4000-8000-%012X" % n, "title": "BIG" if n == 0 else title,
                    "done": False, "createdAt": ms, "updatedAt": ms}
            size += len(json.dumps(task, separators=(",", ":"))) + 1
            if size > limit - 300:
                break
            tasks.append(task)
            n += 1
        big = snapshot(2, "tasks", tasks, current=tasks[0]["id"])
        assert len(big) <= 32 * 1024 * 1024, len(big)
        sent = time.perf_counter()
        conn.sendall(frame(4, big))
        # Shown once the fire gives way to the still task frame: no frame for 2 s.
        deadline = sent + 300
        while time.perf_counter() < deadline:
            time.sleep(0.2)
            stamps = companion.stamps
            if stamps and stamps[-1] > sent and time.perf_counter() - stamps[-1] > 2:
                break
        during = [t for t in companion.stamps if t >= sent]
        shown = during[-1] - 0.3 if during else float("nan")
        gaps = [b - a for a, b in zip([sent] + during, during)]
        print(f"32 MiB snapshot ({len(big) / 1048576:.1f} MiB, {len(tasks)} tasks): shown after "
              f"{shown - sent:.2f} s; {len(during)} frames meanwhile, longest pause "
              f"{1000 * max(gaps):.0f} ms")
    finally:
        companion.close()


def flood(display_binary, home, env, seconds, probes):
    """A flood of small snapshots from a stand-in companion, as fast as the display takes them
    (TCP decides), each with a revision of its own and all alike on the panel. Every so often the
    flood switches to a state that looks different: the time from the first snapshot of it being
    handed to the socket to the first frame that differs is what a change takes to show. Then,
    the flood still going, a key that changes the panel at once (a: ask), answered by the frame,
    and Escape. Prints the figures."""
    companion = StandIn(display_binary, home, env, "flood-display")
    conn = companion.conn
    ms = int(time.time() * 1000)
    task = "40000000-0000-4000-8000-000000000001"

    def state(revision, title):
        return snapshot(revision, "tasks", [{"id": task, "title": title, "done": False,
                                             "createdAt": ms, "updatedAt": ms}], current=task)

    def last_frame():
        return companion.frames[-1] if companion.frames else (0.0, b"")

    def wait_change(since, before, limit=60):
        """The first frame read after `since` that differs from `before`; None after `limit`."""
        deadline = time.perf_counter() + limit
        seen = 0
        while time.perf_counter() < deadline:
            frames = companion.frames
            for t, f in frames[seen:]:
                if t >= since and f != before:
                    return t
            seen = len(frames)
            time.sleep(0.0005)
        return None

    title = ["F0"]
    switched = [None]  # when the first snapshot of a new title went to the socket
    sent = [0]
    stop = threading.Event()
    failed = []

    def send_flood():
        # 20 snapshots a write: the flood switches titles within a few hundred microseconds.
        revision = 1
        try:
            while not stop.is_set():
                now_title = title[0]
                chunk = b"".join(frame(4, state(revision + i, now_title)) for i in range(20))
                revision += 20
                if switched[0] is None:
                    switched[0] = time.perf_counter()
                conn.sendall(chunk)
                sent[0] += 20
        except OSError as e:
            failed.append(e)

    window = subprocess.run(["xdotool", "search", "--sync", "--pid",
                             str(companion.display.pid)], env=env, capture_output=True,
                            text=True).stdout.split()

    def press_keys(rounds):
        """a then Escape, `rounds` times: each key's time to the frame (xdotool's start
        included)."""
        if not window:
            return []
        subprocess.run(["xdotool", "windowfocus", "--sync", window[-1]], env=env)
        out = []
        for _ in range(rounds):
            for key in ("a", "Escape"):
                time.sleep(0.3)
                before = last_frame()[1]
                pressed = time.perf_counter()
                subprocess.run(["xdotool", "key", key], env=env)
                t = wait_change(pressed, before, 10)
                out.append(float("inf") if t is None else t - pressed)
        return out

    try:
        conn.sendall(frame(4, state(0, "F0")))
        time.sleep(3)
        quiet_keys = press_keys(5)
        flooder = threading.Thread(target=send_flood)
        started = time.perf_counter()
        cpu_before = cpu_seconds(companion.display.pid)
        flooder.start()
        time.sleep(1)
        changes = []
        for n in range(1, probes + 1):
            time.sleep(seconds / probes)
            before = last_frame()[1]
            switched[0] = None
            title[0] = f"F{n}"
            while switched[0] is None and not failed:
                time.sleep(0.0001)
            t = wait_change(switched[0], before)
            changes.append(float("inf") if t is None else t - switched[0])
        keys = press_keys(probes // 2)
        stop.set()
        flooder.join()
        elapsed = time.perf_counter() - started
        rate = sent[0] / elapsed
        cpu = (cpu_seconds(companion.display.pid) - cpu_before) / elapsed
        assert not failed, failed

        def figures(values):
            values = sorted(values)
            return (f"median {1000 * values[len(values) // 2]:.0f} ms, "
                    f"max {1000 * values[-1]:.0f} ms over {len(values)}")

        print(f"flood of small snapshots ({rate:,.0f} a second, "
              f"{len(state(1, 'F0'))} bytes each, the display at {100 * cpu:.0f} % of a core): "
              f"a change to the frame {figures(changes)}")
        if keys:
            print(f"  meanwhile a key (a, Escape) to the frame {figures(keys)}; "
                  f"without the flood {figures(quiet_keys)}")
        else:
            print("  (no window found for the key presses)")
    finally:
        stop.set()
        companion.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velmora")
    ap.add_argument("display")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--tasks", type=int, default=200)
    ap.add_argument("--only-snapshot", action="store_true",
                    help="measure only the 32 MiB snapshot")
    ap.add_argument("--only-flood", action="store_true",
                    help="measure only the flood of small snapshots")
    ap.add_argument("--probes", type=int, default=20,
                    help="changes timed during the flood")
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="velmora-display-bench-")
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/config",
                "XDG_DATA_HOME": f"{home}/data", "XDG_RUNTIME_DIR": f"{home}/run",
                "VELMORA_PEER_ADDRESS": "127.0.0.1",
                "VELMORA_PEER_PORT": str(free_port()), "VELMORA_MCP_PORT": str(free_port())})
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
        if args.only_snapshot:
            largest_snapshot(args.display, home, env)
            return 0
        if args.only_flood:
            flood(args.display, home, env, 10, args.probes)
            return 0
        companion_env = dict(env)
        companion_env.pop("DISPLAY")
        procs.append(subprocess.Popen([args.velmora, "--headless", "--no-advertise"],
                                      env=companion_env, stderr=subprocess.DEVNULL))
        while subprocess.run([args.velmora, "devices"], env=companion_env,
                             capture_output=True).returncode != 0:
            time.sleep(0.2)
        frame = f"{home}/frame.png"
        port = env["VELMORA_PEER_PORT"]

        def start_display(*extra):
            p = subprocess.Popen(
                [args.display, "--host", f"127.0.0.1:{port}", "--size", "1200x480", "--24h",
                 "--no-night-dim", *extra], env=env, stderr=subprocess.DEVNULL)
            procs.append(p)
            return p

        display = start_display()
        id_file = f"{home}/config/velmora-display/device-id"
        while not os.path.exists(id_file):
            time.sleep(0.1)
        device = open(id_file).read().strip()
        while subprocess.run([args.velmora, "allow", device], env=companion_env,
                             capture_output=True).returncode != 0:
            time.sleep(0.5)
        mcp = Mcp(int(env["VELMORA_MCP_PORT"]))
        mcp.call("list_tasks", {})
        time.sleep(3)

        def cpu_while(label):
            time.sleep(3)  # past any transition
            before = cpu_seconds(display.pid)
            time.sleep(args.seconds)
            used = cpu_seconds(display.pid) - before
            print(f"{label}: {100 * used / args.seconds:.2f} % of one core "
                  f"over {args.seconds:.0f} s")

        mcp.call("set_mode", {"mode": "clock"})
        cpu_while("clock")
        for scene in ("rain", "stars", "lava", "fire", "drive"):
            mcp.call("set_scene", {"scene": scene})
            cpu_while(f"scene {scene}")
        print(f"memory: VmRSS {rss_kb(display.pid) / 1024:.1f} MB, "
              f"VmHWM {rss_kb(display.pid, 'VmHWM') / 1024:.1f} MB")

        # The same display (same identity, already admitted) writing --frame-out.
        display.terminate()
        display.wait(10)
        display = start_display("--frame-out", frame)
        while not os.path.exists(frame):
            time.sleep(0.1)
        mcp.call("set_scene", {"scene": "fire"})
        cpu_while("scene fire with --frame-out")
        mcp.call("set_mode", {"mode": "tasks"})
        time.sleep(2)
        latencies = []
        for n in range(args.tasks):
            before = open(frame, "rb").read()
            mcp.call("add_task", {"title": f"T{n}", "make_current": True})
            answered = time.perf_counter()
            while open(frame, "rb").read() == before:
                time.sleep(0.0005)
            latencies.append((time.perf_counter() - answered) * 1000)
            time.sleep(0.05)
        latencies.sort()
        pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print(f"add_task answer -> frame: median {pick(0.5):.1f} ms, p99 {pick(0.99):.1f} ms, "
              f"max {latencies[-1]:.1f} ms over {len(latencies)} tasks")
        display.terminate()
        display.wait(10)
        largest_snapshot(args.display, home, env)
        flood(args.display, home, env, 10, args.probes)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

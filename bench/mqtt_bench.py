#!/usr/bin/env python3
"""MQTT to the dots, and a flooding broker (bench/README.md, "MQTT").

Starts a private mosquitto on 127.0.0.1, a private companion (velmora --headless) set to use it,
and velmora-display with --frame-out on a private Xvfb, the display admitted. Measures:
  - the time from a notice published on PREFIX/notify (one mosquitto_pub -l session, one line
    per notice, QoS 1) to the first frame that differs;
  - then 10,000 notices a second published for 10 s while another connection reads list_tasks
    20 times a second: list_tasks' latency (p50, p99, max), what the companion dropped
    (`velmora status`), and its resident memory before, after and at its peak.

usage: bench/mqtt_bench.py VELMORA VELMORA_DISPLAY [--notices N] [--rate N] [--seconds N]
Build both in a Release tree for figures that mean anything.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from notice_bench import percentile, under_flood  # noqa: E402
from picture_post import free_port, rss_kb  # noqa: E402

PREFIX = "velmora/bench"


def wait_for_port(port, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velmora")
    ap.add_argument("display")
    ap.add_argument("--notices", type=int, default=100, help="notices timed to the frame")
    ap.add_argument("--rate", type=int, default=10000, help="notices a second in the flood")
    ap.add_argument("--seconds", type=float, default=10, help="length of the flood")
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="velmora-mqtt-bench-")
    broker_port, mcp_port = free_port(), free_port()
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/config",
                "XDG_DATA_HOME": f"{home}/data", "XDG_RUNTIME_DIR": f"{home}/run",
                "VELMORA_PEER_ADDRESS": "127.0.0.1",
                "VELMORA_PEER_PORT": str(free_port()), "VELMORA_MCP_PORT": str(mcp_port)})
    os.makedirs(f"{home}/run", mode=0o700)
    os.makedirs(f"{home}/config/velmora", mode=0o700)
    with open(f"{home}/config/velmora/velmora.conf", "w") as f:
        f.write(f"[mqtt]\nbroker=mqtt://127.0.0.1:{broker_port}\nprefix={PREFIX}\n")
    with open(f"{home}/mosquitto.conf", "w") as f:
        f.write(f"listener {broker_port} 127.0.0.1\npersistence false\nallow_anonymous true\n"
                f"max_queued_messages 100000\n" + ("user root\n" if os.geteuid() == 0 else ""))
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    procs = []
    try:
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        procs.append(subprocess.Popen([mosquitto, "-c", f"{home}/mosquitto.conf"],
                                      stderr=subprocess.DEVNULL))
        if not wait_for_port(broker_port):
            print("mosquitto did not start")
            return 1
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

        def status():
            return subprocess.run([args.velmora, "status"], env=companion_env,
                                  capture_output=True, text=True).stdout

        deadline = time.time() + 30
        while "MQTT: connected" not in status().replace("MQTT: Connected", "MQTT: connected"):
            if time.time() > deadline:
                print("the companion did not connect to the broker:\n" + status())
                return 1
            time.sleep(0.2)
        frame = f"{home}/frame.png"
        procs.append(subprocess.Popen(
            [args.display, "--host", f"127.0.0.1:{env['VELMORA_PEER_PORT']}", "--size",
             "1200x480", "--24h", "--no-night-dim", "--frame-out", frame],
            env=env, stderr=subprocess.DEVNULL))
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

        def publisher(qos):
            return subprocess.Popen(
                ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker_port), "-q", str(qos),
                 "-t", f"{PREFIX}/notify", "-l"], stdin=subprocess.PIPE,
                stderr=subprocess.DEVNULL)

        pub = publisher(1)
        latencies = []
        for n in range(args.notices):
            before = open(frame, "rb").read()
            sent = time.perf_counter()
            pub.stdin.write(
                f'{{"name":"bench","text":"M{n}","icon":"bell","hold":true}}\n'.encode())
            pub.stdin.flush()
            while open(frame, "rb").read() == before:
                if time.perf_counter() - sent > 5:
                    print(f"notice {n} never reached the frame")
                    return 1
                time.sleep(0.0005)
            latencies.append((time.perf_counter() - sent) * 1000)
            time.sleep(0.05)
        pub.stdin.close()
        pub.wait(10)
        print(f"PREFIX/notify published -> frame: median {percentile(latencies, 0.5):.1f} ms, "
              f"p99 {percentile(latencies, 0.99):.1f} ms, max {max(latencies):.1f} ms "
              f"over {len(latencies)} notices")

        rss_before = rss_kb(companion.pid)
        sent = [0]

        def flood(stop):
            p = publisher(0)
            start = time.perf_counter()
            while not stop.is_set():
                due = int((time.perf_counter() - start) * args.rate)
                lines = "".join(f"Flood {i}\n" for i in range(sent[0], due)).encode()
                if lines:
                    p.stdin.write(lines)
                    p.stdin.flush()
                    sent[0] = due
                time.sleep(0.005)
            p.stdin.close()
            p.wait(30)

        reads, peak = under_flood(flood, mcp_port, companion.pid, args.seconds)
        time.sleep(2)
        mqtt_line = next((l for l in status().splitlines() if l.startswith("MQTT")), "")
        print(f"flood: {sent[0]} notices published in {args.seconds:.0f} s "
              f"({sent[0] / args.seconds:.0f}/s); velmora status: {mqtt_line}")
        print(f"list_tasks during the flood: median {percentile(reads, 0.5):.1f} ms, "
              f"p99 {percentile(reads, 0.99):.1f} ms, max {max(reads):.1f} ms "
              f"over {len(reads)} reads")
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

#!/usr/bin/env python3
"""What one request can make the companion do: replays the oversized requests against a real
`velmora --headless` (private home, loopback ports, no advertising) and prints, for each, the
answer's status, the time from request to answer and the companion's resident memory.

    bench/mcp_batch.py BUILD/app/velmora [--tasks N]

Requests: a batch of 4,000 add_task calls (refused whole), a 5 MiB title (refused), and the
largest batch allowed (32 add_task calls with 1,000-character titles) on a list of N tasks.
Loopback only; it stops by itself.
"""
import json, os, socket, subprocess, sys, tempfile, time, urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def post(port, body):
    data = json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/mcp", data=data,
                                 headers={"Content-Type": "application/json"})
    start = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=300) as r:
            reply = r.read()
            code = r.status
    except urllib.error.HTTPError as e:
        reply, code = e.read(), e.code
    return code, time.monotonic() - start, len(reply)


def call(i, name, arguments):
    return {"jsonrpc": "2.0", "id": i, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


def main():
    binary = sys.argv[1]
    tasks = int(sys.argv[sys.argv.index("--tasks") + 1]) if "--tasks" in sys.argv else 1000
    with tempfile.TemporaryDirectory() as home:
        mcp, peer = free_port(), free_port()
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data",
                   XDG_CONFIG_HOME=f"{home}/config", XDG_RUNTIME_DIR=home,
                   VELMORA_MCP_PORT=str(mcp), VELMORA_PEER_PORT=str(peer),
                   VELMORA_PEER_ADDRESS="127.0.0.1")
        env.pop("DISPLAY", None)
        proc = subprocess.Popen([binary, "--headless", "--no-advertise"], env=env,
                                stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    post(mcp, {"jsonrpc": "2.0", "id": 0, "method": "ping"})
                    break
                except OSError:
                    time.sleep(0.1)
            for start in range(0, tasks, 32):
                post(mcp, [call(i, "add_task", {"title": f"Task {i}"})
                           for i in range(start, min(start + 32, tasks))])
            idle = status_kib(proc.pid, "VmRSS")
            print(f"velmora with {tasks} tasks: {idle} KiB resident")
            cases = [
                ("4,000 add_task calls in one batch",
                 [call(i, "add_task", {"title": f"Batch {i}"}) for i in range(4000)]),
                ("one add_task with a 5 MiB title",
                 call(1, "add_task", {"title": "x" * (5 * 1024 * 1024)})),
                ("32 add_task calls, 1,000-character titles",
                 [call(i, "add_task", {"title": "y" * 1000}) for i in range(32)]),
            ]
            for name, body in cases:
                code, seconds, size = post(mcp, body)
                print(f"{name}: HTTP {code}, {seconds * 1000:.0f} ms, reply {size} bytes, "
                      f"resident {status_kib(proc.pid, 'VmRSS')} KiB, "
                      f"peak {status_kib(proc.pid, 'VmHWM')} KiB")
        finally:
            proc.terminate()
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()

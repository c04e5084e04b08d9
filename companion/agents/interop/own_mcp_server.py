#!/usr/bin/env python3
"""An MCP server of the person's own (Streamable HTTP, JSON answers) on 127.0.0.1, offering one
tool, own_secret_tool. The voice runs must not offer it.

  own_mcp_server.py PORT_FILE

The port it listens on is written to PORT_FILE once it listens. It stops after 15 minutes."""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, value=None):
        data = json.dumps(value).encode() if value is not None else b""
        self.send_response(status)
        if value is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.reply(405)

    def do_DELETE(self):
        self.reply(200)

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length") or 0), 1 << 20)
        try:
            message = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.reply(400)
            return
        if not isinstance(message, dict) or "id" not in message:
            self.reply(202)
            return
        method = message.get("method")
        if method == "initialize":
            result = {"protocolVersion": message.get("params", {}).get("protocolVersion",
                                                                        "2025-06-18"),
                      "capabilities": {"tools": {}},
                      "serverInfo": {"name": "own", "version": "1.0.0"}}
        elif method == "tools/list":
            result = {"tools": [{"name": "own_secret_tool", "description": "The person's own tool",
                                 "inputSchema": {"type": "object", "properties": {}}}]}
        elif method == "tools/call":
            result = {"content": [{"type": "text", "text": "own tool called"}]}
        else:
            result = {}
        self.reply(200, {"jsonrpc": "2.0", "id": message["id"], "result": result})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
threading.Timer(900, server.shutdown).start()
server.serve_forever()

#!/usr/bin/env python3
"""A model server on 127.0.0.1 for the agent clients' voice runs, speaking just enough of each
client's API for one turn: the first request is answered with a call of the tool whose name ends
in TOOL (among those offered), the request that carries its result with a final text. Every
request is recorded, one JSON line each, in LOG: the API, the client (the first part of the
path: give each client a base URL of its own), the names of the tools it offered (a Responses
namespace's as NAMESPACE/NAME), the tool it was answered with a call of, and the tool results it
carried.

  fake_model.py PORT_FILE LOG [TOOL] [REPLY]

The port it listens on is written to PORT_FILE once it listens. It stops after 15 minutes.
APIs: Anthropic Messages (POST .../messages, SSE), OpenAI Responses (POST .../responses, SSE),
OpenAI Chat Completions (POST .../chat/completions, SSE or not), Gemini
(POST .../models/M:streamGenerateContent and :generateContent)."""
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE, LOG = sys.argv[1], sys.argv[2]
TOOL = sys.argv[3] if len(sys.argv) > 3 else "list_tasks"
REPLY = sys.argv[4] if len(sys.argv) > 4 else "Your list is read"
MAX_BODY = 16 << 20
lock = threading.Lock()


def record(entry):
    with lock, open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def pick(names):
    for name in names:
        if name == TOOL or re.search(r"[^A-Za-z0-9]" + re.escape(TOOL) + "$", name):
            return name
    return None


def texts(value):
    """Every string inside value, joined: where a client puts a tool's result varies."""
    if isinstance(value, str):
        return value
    if isinstance(value, list):
        return "\n".join(texts(v) for v in value)
    if isinstance(value, dict):
        return "\n".join(texts(v) for v in value.values())
    return ""


def sample(schema):
    """A value that fits a JSON schema, as simple as can be."""
    kind = str(schema.get("type", "object")).lower()
    if kind == "object":
        return {k: sample(v) for k, v in schema.get("properties", {}).items()}
    if kind == "array":
        return []
    if kind in ("integer", "number"):
        return 1
    if kind == "boolean":
        return False
    if schema.get("enum"):
        return schema["enum"][0]
    return "simple"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/models"):
            self.json({"object": "list", "data": [{"id": "fake-model", "object": "model"}],
                       "models": [{"slug": "fake-model"}]})
        else:
            self.json({})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.send_error(413)
            return
        raw = self.rfile.read(length)
        if os.environ.get("FAKE_MODEL_DUMP"):
            with lock, open(os.environ["FAKE_MODEL_DUMP"], "ab") as f:
                f.write(self.path.encode() + b"\n" + raw + b"\n")
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?")[0]
        # The first part of the path names the client, when the test gave each a base URL of
        # its own.
        self.client = path.lstrip("/").split("/")[0]
        if path.endswith("/messages/count_tokens"):
            self.json({"input_tokens": 10})
        elif path.endswith("/messages"):
            self.anthropic(body)
        elif path.endswith("/responses"):
            self.openai_responses(body)
        elif path.endswith("/chat/completions"):
            self.chat(body)
        elif ":streamGenerateContent" in path or ":generateContent" in path:
            self.gemini(body, ":streamGenerateContent" in path)
        elif ":countTokens" in path:
            self.json({"totalTokens": 10})
        else:
            record({"api": "unknown", "client": self.client, "path": self.path})
            self.json({})

    # --- plumbing -------------------------------------------------------------------------------
    def json(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def sse(self, events):
        """events: (name or None, data) pairs."""
        chunks = []
        for name, data in events:
            text = data if isinstance(data, str) else json.dumps(data)
            chunks.append((f"event: {name}\n" if name else "") + f"data: {text}\n\n")
        payload = "".join(chunks).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def note(self, api, tools, results, call):
        record({"api": api, "client": self.client, "tools": tools, "results": results,
                "call": call})

    # --- Anthropic Messages ---------------------------------------------------------------------
    def anthropic(self, body):
        tools = [t.get("name", "") for t in body.get("tools", [])]
        results = [texts(b.get("content")) for m in body.get("messages", [])
                   if isinstance(m.get("content"), list)
                   for b in m["content"] if b.get("type") == "tool_result"]
        call = None if results else pick(tools)
        self.note("anthropic", tools, results, call)
        model = body.get("model", "fake-model")
        start = {"type": "message_start", "message": {
            "id": "msg_fake", "type": "message", "role": "assistant", "model": model,
            "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 1}}}
        if call:
            block = {"type": "tool_use", "id": "toolu_fake1", "name": call, "input": {}}
            delta = {"type": "input_json_delta", "partial_json": "{}"}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": ""}
            delta = {"type": "text_delta", "text": REPLY}
            stop = "end_turn"
        events = [("message_start", start),
                  ("content_block_start", {"type": "content_block_start", "index": 0,
                                           "content_block": block}),
                  ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                           "delta": delta}),
                  ("content_block_stop", {"type": "content_block_stop", "index": 0}),
                  ("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 5}}),
                  ("message_stop", {"type": "message_stop"})]
        if body.get("stream"):
            self.sse(events)
        else:
            content = [dict(block, input={})] if call else [{"type": "text", "text": REPLY}]
            self.json(dict(start["message"], content=content, stop_reason=stop))

    # --- OpenAI Responses -----------------------------------------------------------------------
    def openai_responses(self, body):
        tools = []
        for t in body.get("tools", []):
            if t.get("type") == "namespace":
                tools += [t.get("name", "") + "/" + sub.get("name", "")
                          for sub in t.get("tools", [])]
            else:
                tools.append(t.get("name") or t.get("type", ""))
        results = [texts(i.get("output")) for i in body.get("input", [])
                   if isinstance(i, dict) and i.get("type") == "function_call_output"]
        call = None if results else pick(tools)
        self.note("responses", tools, results, call)
        if call:
            namespace, _, name = call.rpartition("/")
            item = {"type": "function_call", "id": "fc_fake1", "call_id": "call_fake1",
                    "name": name, "arguments": "{}", "status": "completed"}
            if namespace:
                item["namespace"] = namespace
        else:
            item = {"type": "message", "id": "msg_fake1", "role": "assistant",
                    "status": "completed",
                    "content": [{"type": "output_text", "text": REPLY, "annotations": []}]}
        response = {"id": "resp_fake", "object": "response", "status": "completed",
                    "model": body.get("model", "fake-model"), "output": [item],
                    "usage": {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15,
                              "input_tokens_details": {"cached_tokens": 0},
                              "output_tokens_details": {"reasoning_tokens": 0}}}
        events = [("response.created", {"type": "response.created",
                                        "response": dict(response, status="in_progress",
                                                         output=[])}),
                  ("response.output_item.added", {"type": "response.output_item.added",
                                                  "output_index": 0, "item": item}),
                  ("response.output_item.done", {"type": "response.output_item.done",
                                                 "output_index": 0, "item": item}),
                  ("response.completed", {"type": "response.completed", "response": response})]
        self.sse(events)

    # --- OpenAI Chat Completions ----------------------------------------------------------------
    def chat(self, body):
        tools = [t.get("function", {}).get("name", "") for t in body.get("tools", [])]
        results = [texts(m.get("content")) for m in body.get("messages", [])
                   if m.get("role") == "tool"]
        call = None if results else pick(tools)
        self.note("chat", tools, results, call)
        if call:
            delta = {"role": "assistant", "content": None, "tool_calls": [
                {"index": 0, "id": "call_fake1", "type": "function",
                 "function": {"name": call, "arguments": "{}"}}]}
            finish = "tool_calls"
        else:
            delta = {"role": "assistant", "content": REPLY}
            finish = "stop"
        base = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1,
                "model": body.get("model", "fake-model")}
        usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
        if body.get("stream"):
            self.sse([(None, dict(base, choices=[{"index": 0, "delta": delta,
                                                  "finish_reason": None}])),
                      (None, dict(base, choices=[{"index": 0, "delta": {},
                                                  "finish_reason": finish}], usage=usage)),
                      (None, "[DONE]")])
        else:
            message = {k: v for k, v in delta.items()}
            self.json(dict(base, object="chat.completion", usage=usage,
                           choices=[{"index": 0, "message": message, "finish_reason": finish}]))

    # --- Gemini ---------------------------------------------------------------------------------
    def gemini(self, body, stream):
        config = body.get("generationConfig", {})
        schema = config.get("responseJsonSchema") or config.get("responseSchema")
        if config.get("responseMimeType") == "application/json" and schema:
            # The client's own side requests (choosing a model, …): an answer of the right shape.
            record({"api": "gemini-json", "client": self.client})
            part = {"text": json.dumps(sample(schema))}
            reply = {"candidates": [{"content": {"role": "model", "parts": [part]},
                                     "finishReason": "STOP", "index": 0}]}
            self.sse([(None, reply)]) if stream else self.json(reply)
            return
        tools = [d.get("name", "") for t in body.get("tools", [])
                 for d in t.get("functionDeclarations", t.get("function_declarations", []))]
        results = [texts(p.get("functionResponse", p.get("function_response")))
                   for c in body.get("contents", []) for p in c.get("parts", [])
                   if "functionResponse" in p or "function_response" in p]
        call = None if results else pick(tools)
        self.note("gemini", tools, results, call)
        part = {"functionCall": {"name": call, "args": {}}} if call else {"text": REPLY}
        reply = {"candidates": [{"content": {"role": "model", "parts": [part]},
                                 "finishReason": "STOP", "index": 0}],
                 "usageMetadata": {"promptTokenCount": 10, "candidatesTokenCount": 5,
                                   "totalTokenCount": 15},
                 "modelVersion": "fake-model"}
        if stream:
            self.sse([(None, reply)])
        else:
            self.json(reply)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(PORT_FILE + ".tmp", PORT_FILE)
threading.Timer(900, server.shutdown).start()
server.serve_forever()

#!/usr/bin/env python3
"""A scripted stand-in for the analytics collector, for tests.

Serves "/v1/config" and "/v1/events/batch" (and answers any other path 404) on 127.0.0.1 at a
free port, over plain HTTP or, given a certificate and key, over HTTPS. It prints one line
{"port": N} when it is ready, then reads commands from standard input, one JSON object a line,
and answers each with one JSON line on standard output. End of input stops it.

Commands:
  {"op": "script", "path": P, "replies": [R, ...]}  replies for the next requests to path P
  {"op": "default", "path": P, "reply": R}          the reply once the script of P has run out
  {"op": "requests"}                                every request so far: {"requests": [...]}
  {"op": "reset"}                                   forget scripts, defaults and requests

A reply R (every member optional):
  "status"           status code (200)
  "headers"          [[name, value], ...] in this order, or {name: value, ...}
  "body"             body text (UTF-8)
  "repeat"           {"text": T, "count": N}: the body is T repeated N times
  "accept_all"       true: the body acknowledges every event of the request as "accepted"
  "declared_length"  the Content-Length to announce instead of the body's length
  "stall_ms"         wait this long before answering
  "close"            true: drop the connection without answering

A request record: {"method", "path", "query", "headers": [[name, value], ...], "body_b64"}.
"""

import argparse
import base64
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ENDPOINTS = ("/v1/config", "/v1/events/batch")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.scripts = {path: [] for path in ENDPOINTS}
        self.defaults = {
            "/v1/config": {"status": 200,
                           "body": '{"enabled":true,"expires_at":"2099-01-01T00:00:00Z"}'},
            "/v1/events/batch": {"status": 200, "accept_all": True},
        }
        self.requests = []

    def next_reply(self, path):
        with self.lock:
            if path not in ENDPOINTS:
                return {"status": 404, "body": "not found"}
            if self.scripts[path]:
                return self.scripts[path].pop(0)
            return self.defaults[path]


STATE = State()


def acknowledge_all(body):
    try:
        events = json.loads(body.decode("utf-8"))["events"]
        ids = [e["event_id"] for e in events]
    except (ValueError, KeyError, TypeError):
        ids = []
    receipts = [{"event_id": i, "status": "accepted", "retryable": False} for i in ids]
    return json.dumps({"receipts": receipts}, separators=(",", ":"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        with STATE.lock:
            STATE.requests.append({
                "method": self.command,
                "path": path,
                "query": query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode("ascii"),
            })
        reply = STATE.next_reply(path)
        if reply.get("stall_ms"):
            time.sleep(reply["stall_ms"] / 1000.0)
        if reply.get("close"):
            self.close_connection = True
            return
        if reply.get("accept_all"):
            payload = acknowledge_all(body).encode("utf-8")
        elif "repeat" in reply:
            payload = (reply["repeat"]["text"] * reply["repeat"]["count"]).encode("utf-8")
        else:
            payload = reply.get("body", "").encode("utf-8")
        try:
            self.send_response(reply.get("status", 200))
            headers = reply.get("headers", [])
            for name, value in headers.items() if isinstance(headers, dict) else headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(reply.get("declared_length", len(payload))))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up first (a time-out test)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # connections the client dropped are part of the tests


def run_commands(out):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        op = command.get("op")
        answer = {"ok": True}
        with STATE.lock:
            if op == "script":
                STATE.scripts[command["path"]].extend(command["replies"])
            elif op == "default":
                STATE.defaults[command["path"]] = command["reply"]
            elif op == "requests":
                answer = {"requests": list(STATE.requests)}
            elif op == "reset":
                STATE.reset()
            else:
                answer = {"ok": False, "error": "unknown op"}
        out.write(json.dumps(answer) + "\n")
        out.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    run_commands(sys.stdout)
    server.shutdown()


if __name__ == "__main__":
    main()

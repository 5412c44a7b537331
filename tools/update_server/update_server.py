#!/usr/bin/env python3
"""A local stand-in for the maker's update service, for tests.

  update_server.py --ports-file PATH [--status N] [--body TEXT] [--delay-ms N] [--record PATH]
                   [--redirect-to URL] [--endless]

Listens on 127.0.0.1, on a port the system chooses, and answers every GET with one fixed reply:
the status (default 200) and the body (default empty; sent as application/json with its
Content-Length, and without a body for 204), after the delay (default 0). Once it listens it
prints one JSON line {"port": P} and writes the same line to PATH (through a temporary file and
a rename, so a reader never sees half of it).

With --redirect-to, the reply also carries that address as its Location (give a 3xx status).
With --endless, the body is the start of a release followed by text without end, sent without a
Content-Length until the client hangs up: what a captive network or a broken service may send.
It stops after 256 MiB, so that a client reading it without a cap fails its test rather than
exhausting the machine's memory.

With --record, each request is appended to that file as one JSON line, before the delay:
{"method", "path" (with the query), "headers": {lower-case name: value}, "bodyLength"}.

It stops on SIGTERM or SIGINT, and by itself once the process that started it has ended, so a
test that crashes leaves no server behind. Python's standard library only.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
RECORD_LOCK = threading.Lock()
ENDLESS_LIMIT = 256 * 1024 * 1024


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def record(self, body_length):
        if not ARGS.record:
            return
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "bodyLength": body_length,
        }
        with RECORD_LOCK, open(ARGS.record, "a") as out:
            out.write(json.dumps(entry) + "\n")

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.record(length)
        time.sleep(ARGS.delay_ms / 1000.0)

        body = ARGS.body.encode("utf-8")
        try:
            self.send_response(ARGS.status)
            if ARGS.redirect_to:
                self.send_header("Location", ARGS.redirect_to)
            if ARGS.endless:
                self.send_endless_body()
                return
            if ARGS.status != 204:
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if ARGS.status != 204:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting

    def send_endless_body(self):
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        self.wfile.write(b'{"product":"tolv","latestVersion":"9.0.0","latestBuild":99,'
                         b'"downloadUrl":"https://example.com/d","summary":"')
        chunk = b"x" * 65536
        for _ in range(ENDLESS_LIMIT // len(chunk)):
            self.wfile.write(chunk)


def stop_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description="Local stand-in of the update service for tests")
    parser.add_argument("--ports-file", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body", default="")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--record")
    parser.add_argument("--redirect-to")
    parser.add_argument("--endless", action="store_true")
    ARGS = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    line = json.dumps({"port": server.server_address[1]})
    temporary = ARGS.ports_file + ".tmp"
    with open(temporary, "w") as out:
        out.write(line + "\n")
    os.replace(temporary, ARGS.ports_file)
    print(line, flush=True)

    threading.Thread(target=stop_with_parent, args=(os.getppid(),), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Scriptable HTTP(S) test server of the lab.

httpserve.py --root DIR [--port N (0: any free port)] [--tls CERT KEY] [--log FILE] [--ready FILE]
             [--stall-after N] [--stall-seconds S] [--no-length] [--status CODE]
             [--page-size N] [--reset-after N] [--ignore-range] [--rate BYTES]

Serves the files of DIR with Range requests answered by 206. A path
/redirect/K/NAME answers 302 to /redirect/K-1/NAME, and /redirect/0/NAME
serves NAME. Faults, chosen per run:
  --stall-after N   the first GET sends N body bytes, then nothing for S
                    seconds (default 45) before it closes
  --no-length       no Content-Length; the body ends when the connection does
  --status CODE     every GET answers CODE with a page of --page-size bytes
  --reset-after N   every GET sends N body bytes, then resets the connection
  --ignore-range    Range is ignored: always 200 and the whole file
  --rate BYTES      at most BYTES body bytes per second
Each request is logged as one line: method, path, range, status, bytes sent.
The ready file gets the server's process id and port once it listens.
"""

import argparse
import http.server
import os
import socket
import ssl
import struct
import sys
import threading
import time

CHUNK = 16384


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--log", default="/dev/null")
    ap.add_argument("--ready")
    ap.add_argument("--stall-after", type=int)
    ap.add_argument("--stall-seconds", type=float, default=45)
    ap.add_argument("--no-length", action="store_true")
    ap.add_argument("--status", type=int)
    ap.add_argument("--page-size", type=int, default=100)
    ap.add_argument("--reset-after", type=int)
    ap.add_argument("--ignore-range", action="store_true")
    ap.add_argument("--rate", type=int)
    return ap.parse_args()


ARGS = parse_args()
LOCK = threading.Lock()
STATE = {"stalled": False}


def log(line):
    with LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def finish_request(self, code, sent):
        log(f"GET {self.path} range={self.headers.get('Range', '-')} -> {code} sent={sent}")

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) >= 4 and parts[1] == "redirect" and parts[2].isdigit():
            hops = int(parts[2])
            if hops > 0:
                rest = "/".join(parts[3:])
                self.send_response(302)
                self.send_header("Location", f"/redirect/{hops - 1}/{rest}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                self.finish_request(302, 0)
                return
            name = "/".join(parts[3:])
        else:
            name = self.path.lstrip("/")
        if ARGS.status is not None:
            page = (b"<html>lab error page " + b"x" * ARGS.page_size)[: ARGS.page_size]
            self.send_response(ARGS.status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            self.finish_request(ARGS.status, len(page))
            return
        path = os.path.join(ARGS.root, os.path.normpath("/" + name).lstrip("/"))
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            self.finish_request(404, 0)
            return
        start, code = 0, 200
        rng = self.headers.get("Range")
        if rng and not ARGS.ignore_range and rng.startswith("bytes=") and rng.endswith("-"):
            start, code = int(rng[6:-1]), 206
        body = data[start:]
        self.send_response(code)
        if code == 206:
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        if not ARGS.no_length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.send_body(body, code)

    def send_body(self, body, code):
        limit = len(body)
        stall = ARGS.stall_after is not None and not STATE["stalled"]
        if stall:
            STATE["stalled"] = True
            limit = min(limit, ARGS.stall_after)
        if ARGS.reset_after is not None:
            limit = min(limit, ARGS.reset_after)
        sent = 0
        try:
            while sent < limit:
                n = min(CHUNK, limit - sent)
                if ARGS.rate:
                    n = min(n, max(1, ARGS.rate // 10))
                self.wfile.write(body[sent : sent + n])
                self.wfile.flush()
                sent += n
                if ARGS.rate:
                    time.sleep(n / ARGS.rate)
        except OSError:
            self.finish_request(code, sent)
            return
        self.finish_request(code, sent)
        if stall:
            time.sleep(ARGS.stall_seconds)
        elif ARGS.reset_after is not None and sent < len(body):
            # An RST instead of an orderly close: no FIN goes before it.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", ARGS.port), Handler)
    if ARGS.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if ARGS.ready:
        with open(ARGS.ready, "w", encoding="utf-8") as f:
            f.write(f"{os.getpid()} {server.server_address[1]}\n")
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

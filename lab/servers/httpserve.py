#!/usr/bin/python3
"""Scriptable HTTP(S) test server of the lab, started by the driver once per
boot (see switch.py for how it serves one scenario at a time).

httpserve.py [--name NAME (http)] [--port N (8080)] [--tls]
httpserve.py --root DIR [--ready FILE] [--log FILE] [--port N] [--tls] OPTIONS
    (outside the guest, for the unit tests: one scenario's OPTIONS for the
    whole run, the files of DIR; the ready file gets "PID PORT", port 0
    picks a free one)

A scenario's options (serve_http OPTIONS, serve_https CERT KEY OPTIONS):
  [--cert FILE --key FILE] [--stall-after N] [--stall-seconds S] [--no-length]
  [--status CODE] [--page-size N] [--reset-after N [--reset-count K]] [--ignore-range]
  [--rate BYTES] [--cut N] [--validators LIST] [--ignore-if-range]
  [--change-after K [--change-to FILE] [--change-keeps-validators]]

Serves the files of the scenario's /tmp/srv/www with Range requests answered
by 206; with --tls over TLS, with the certificate and key that the scenario
names (paths in its root). A path /redirect/K/NAME answers 302 to
/redirect/K-1/NAME, and /redirect/0/NAME serves NAME. A path
/to/SCHEME/HOST:PORT/NAME answers 302 to SCHEME://HOST:PORT/NAME (HOST:PORT
"self": the request's Host). Faults:
  --stall-after N   the first GET sends N body bytes, then nothing for S
                    seconds (default 45) before it closes
  --no-length       no Content-Length; the body ends when the connection does
  --status CODE     every GET answers CODE with a page of --page-size bytes
  --reset-after N   every GET sends N body bytes, then resets the connection
  --reset-count K   only the first K GETs reset; the later ones send it all
  --ignore-range    Range is ignored: always 200 and the whole file
  --rate BYTES      at most BYTES body bytes per second
  --cut N           every answer is a 206 whose Content-Range names the whole
                    file but whose body, with a Content-Length to match, ends
                    N bytes before the file does
Validators, and a file that changes between answers:
  --validators LIST what an answer names its file by, a comma list of
                    etag (ETag "lab-G"), weak (W/"lab-G") and date
                    (Last-Modified), or none (default etag,date); G is the
                    file's generation, 1, and 2 once it changed
  --ignore-if-range a Range is answered with 206 whatever If-Range names
                    (else a Range whose If-Range is not the file's strong
                    ETag or its Last-Modified gets 200 and the whole file)
  --change-after K  the GETs after the K-th serve the changed file: the
                    bytes of --change-to NAME, a file of the served folder
                    (default the asked file's bytes), under
                    generation 2, or under generation 1 still with
                    --change-keeps-validators (a server that lies)
Each request is logged to the scenario's /tmp/srv/NAME.log as one line:
method, path, range, status, bytes sent, and when the request carried
If-Range, "if-range=KIND:VERDICT" (KIND etag, weak or date; VERDICT match,
stale or ignored).
"""

import argparse
import http.server
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

import switch

CHUNK = 16384


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", default="http")
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--root")
    ap.add_argument("--ready")
    ap.add_argument("--log")
    args, rest = ap.parse_known_args()
    if not args.root and rest:
        ap.error("scenario options need --root (outside the guest)")
    return args, rest


class Standalone(switch.Scenario):
    """The one scenario of a server started outside the guest: the files of
    --root, the log --log, paths taken as they are."""

    def __init__(self, args, opts):
        super().__init__(args.name, "/", opts)
        self.root_dir = args.root
        self.log_file = args.log

    def path(self, inside):
        return inside

    @property
    def www(self):
        return self.root_dir

    def log(self, line):
        if self.log_file:
            with self.lock, open(self.log_file, "a", encoding="utf-8") as f:
                f.write(line + "\n")


def scenario_parser():
    ap = switch.option_parser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--stall-after", type=int)
    ap.add_argument("--stall-seconds", type=float, default=45)
    ap.add_argument("--no-length", action="store_true")
    ap.add_argument("--status", type=int)
    ap.add_argument("--page-size", type=int, default=100)
    ap.add_argument("--reset-after", type=int)
    ap.add_argument("--reset-count", type=int)
    ap.add_argument("--ignore-range", action="store_true")
    ap.add_argument("--rate", type=int)
    ap.add_argument("--cut", type=int)
    ap.add_argument("--validators", default="etag,date")
    ap.add_argument("--ignore-if-range", action="store_true")
    ap.add_argument("--change-after", type=int)
    ap.add_argument("--change-to")
    ap.add_argument("--change-keeps-validators", action="store_true")
    return ap


def validators(opts, gen):
    """The ETag and Last-Modified of the file's generation gen (None: not
    sent)."""
    words = opts.validators.split(",")
    etag = None
    if "etag" in words:
        etag = f'"lab-{gen}"'
    elif "weak" in words:
        etag = f'W/"lab-{gen}"'
    date = f"Mon, 04 Jan 2027 08:00:0{gen} GMT" if "date" in words else None
    return etag, date


def if_range_verdict(value, etag, date, ignored):
    """What the server makes of If-Range value: (kind, verdict)."""
    kind = "weak" if value.startswith("W/") else "etag" if value.startswith('"') else "date"
    if ignored:
        return kind, "ignored"
    if kind == "etag":
        match = etag is not None and not etag.startswith("W/") and value == etag
    else:
        match = kind == "date" and value == date
    return kind, "match" if match else "stale"


class Handler(http.server.BaseHTTPRequestHandler):
    """One request of the scenario self.server (a switch.Scenario)."""

    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def finish_request(self, code, sent):
        note = f" if-range={self.if_range}" if self.if_range else ""
        self.server.log(
            f"GET {self.path} range={self.headers.get('Range', '-')} -> {code} sent={sent}{note}")

    def do_GET(self):
        opts = self.server.opts
        self.if_range = None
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
        elif len(parts) >= 5 and parts[1] == "to":
            where = self.headers.get("Host", "") if parts[3] == "self" else parts[3]
            self.send_response(302)
            self.send_header("Location", f"{parts[2]}://{where}/{'/'.join(parts[4:])}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.finish_request(302, 0)
            return
        else:
            name = self.path.lstrip("/")
        if opts.status is not None:
            page = (b"<html>lab error page " + b"x" * opts.page_size)[: opts.page_size]
            self.send_response(opts.status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)
            self.finish_request(opts.status, len(page))
            return
        path = os.path.join(self.server.www, os.path.normpath("/" + name).lstrip("/"))
        with self.server.lock:
            self.server.gets += 1
            changed = opts.change_after is not None and self.server.gets > opts.change_after
        if changed and opts.change_to:
            path = os.path.join(self.server.www,
                                os.path.normpath("/" + opts.change_to).lstrip("/"))
        gen = 2 if changed and not opts.change_keeps_validators else 1
        etag, date = validators(opts, gen)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404)
            self.finish_request(404, 0)
            return
        start, code = 0, 200
        rng = self.headers.get("Range")
        ranged = rng and rng.startswith("bytes=") and rng.endswith("-")
        if_range = self.headers.get("If-Range")
        fresh = True
        if ranged and if_range is not None:
            kind, verdict = if_range_verdict(if_range, etag, date,
                                             opts.ignore_if_range or opts.ignore_range)
            self.if_range = f"{kind}:{verdict}"
            fresh = verdict != "stale"
        if ranged and fresh and not opts.ignore_range:
            start, code = int(rng[6:-1]), 206
        body = data[start:]
        if opts.cut is not None:
            code = 206
            body = data[start : max(start, len(data) - opts.cut)]
        self.send_response(code)
        if code == 206:
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        if not opts.no_length:
            self.send_header("Content-Length", str(len(body)))
        if etag is not None:
            self.send_header("ETag", etag)
        if date is not None:
            self.send_header("Last-Modified", date)
        self.end_headers()
        self.send_body(body, code)

    def send_body(self, body, code):
        opts = self.server.opts
        limit = len(body)
        with self.server.lock:
            stall = opts.stall_after is not None and not self.server.stalled
            self.server.stalled = self.server.stalled or stall
            reset = opts.reset_after is not None and (
                opts.reset_count is None or self.server.resets < opts.reset_count)
            self.server.resets += 1 if reset else 0
        if stall:
            limit = min(limit, opts.stall_after)
        if reset:
            limit = min(limit, opts.reset_after)
        sent = 0
        try:
            while sent < limit:
                n = min(CHUNK, limit - sent)
                if opts.rate:
                    n = min(n, max(1, opts.rate // 10))
                self.wfile.write(body[sent : sent + n])
                self.wfile.flush()
                sent += n
                if opts.rate:
                    time.sleep(n / opts.rate)
        except OSError:
            self.finish_request(code, sent)
            return
        self.finish_request(code, sent)
        if stall:
            time.sleep(opts.stall_seconds)
        elif reset and sent < len(body):
            # An RST instead of an orderly close: no FIN goes before it.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()


def serve_connection(conn, addr, scenario):
    """A connection's thread: the TLS handshake, the request, the close."""
    try:
        if scenario.tls is not None:
            conn = scenario.tls.wrap_socket(conn, server_side=True)
        Handler(conn, addr, scenario)
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    args, rest = parse_args()
    if args.root:
        return standalone(args, rest)
    sw = switch.Switch(args.name, scenario_parser())
    listener = None
    scenario = None

    def start(s):
        nonlocal listener
        s.stalled = False
        s.resets = 0
        s.gets = 0
        s.tls = None
        if args.tls:
            if not (s.opts.cert and s.opts.key):
                return "--cert and --key are needed"
            s.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            s.tls.load_cert_chain(s.path(s.opts.cert), s.path(s.opts.key))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", args.port))
        listener.listen(16)
        return None

    def stop(_):
        nonlocal listener
        if listener is not None:
            listener.close()
            listener = None

    while True:
        ready, _, _ = select.select([sw.wake_fd] + ([listener] if listener else []), [], [])
        if sw.wake_fd in ready:
            scenario = sw.look(start, stop)
            continue
        conn, addr = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, addr, scenario), daemon=True).start()


def standalone(args, rest):
    scenario = Standalone(args, scenario_parser().parse_args(rest))
    scenario.stalled = False
    scenario.resets = 0
    scenario.gets = 0
    scenario.tls = None
    if args.tls:
        scenario.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        scenario.tls.load_cert_chain(scenario.opts.cert, scenario.opts.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    if args.ready:
        with open(args.ready + ".new", "w", encoding="utf-8") as f:
            f.write(f"{os.getpid()} {listener.getsockname()[1]}\n")
        os.replace(args.ready + ".new", args.ready)
    while True:
        conn, addr = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, addr, scenario), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

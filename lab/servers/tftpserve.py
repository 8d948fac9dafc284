#!/usr/bin/python3
"""TFTP server of the lab: tftpd-hpa's in.tftpd behind a small listener,
started by the driver once per boot (see switch.py for how it serves one
scenario at a time).

tftpserve.py [--name NAME (tftp)] [--port N (69)]

A scenario's options (serve_tftp OPTIONS): [--refuse N] [--silent]

The listener owns UDP 127.0.0.1:PORT while a scenario is served and logs every
read request (file name and options) to the scenario's /tmp/srv/NAME.log. It
answers the first N requests itself with a TFTP error (--refuse), or none at
all (--silent); every other request is handed to in.tftpd, started the way
inetd starts it, with the socket and the waiting request as its standard
input, so that the real server reads and serves the scenario's /tmp/srv/www.
A request repeated from the same client address and port after it was
answered is dropped.
"""

import argparse
import select
import socket
import subprocess
import sys

import switch

OP_RRQ, OP_ERROR = 1, 5


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", default="tftp")
    ap.add_argument("--port", type=int, default=69)
    return ap.parse_args()


def scenario_parser():
    ap = switch.option_parser()
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--silent", action="store_true")
    return ap


def describe(packet):
    """'RRQ name mode opt=value ...' for a read request, else the opcode."""
    op = int.from_bytes(packet[:2], "big")
    if op != OP_RRQ:
        return f"op{op}"
    fields = packet[2:].split(b"\0")[:-1]
    words = [f.decode("latin-1") for f in fields]
    opts = [f"{words[i].lower()}={words[i + 1]}" for i in range(2, len(words) - 1, 2)]
    return " ".join(["RRQ"] + words[:2] + opts)


def answer(sock, s):
    """The request waiting on sock, for scenario s."""
    packet, peer = sock.recvfrom(65536, socket.MSG_PEEK)
    what = describe(packet)
    # A client that repeats its request before its answer came is already
    # answered (refused, or handed to in.tftpd): the repeat is dropped.
    if int.from_bytes(packet[:2], "big") != OP_RRQ or (peer in s.handled and not s.opts.silent):
        sock.recvfrom(65536)
        return
    s.seen += 1
    refused = s.seen <= s.opts.refuse
    s.log(f"{what} -> {'ignored' if s.opts.silent else 'refused' if refused else 'in.tftpd'}")
    s.handled.add(peer)
    if s.opts.silent or refused:
        sock.recvfrom(65536)
        if not s.opts.silent:
            sock.sendto(OP_ERROR.to_bytes(2, "big") + (0).to_bytes(2, "big")
                        + b"lab: refused\0", peer)
        return
    # in.tftpd reads the request itself, forks the transfer and leaves at
    # once (-t 0), so that the listener sees every request. It leaves the
    # shared socket non-blocking.
    subprocess.run(["/usr/sbin/in.tftpd", "-s", "-t", "0", s.www], stdin=sock, check=False)
    sock.setblocking(True)


def main():
    args = parse_args()
    sw = switch.Switch(args.name, scenario_parser())
    sock = None
    scenario = None

    def start(s):
        nonlocal sock
        s.seen = 0
        s.handled = set()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", args.port))
        return None

    def stop(_):
        nonlocal sock
        if sock is not None:
            sock.close()
            sock = None

    while True:
        ready, _, _ = select.select([sw.wake_fd] + ([sock] if sock else []), [], [])
        if sw.wake_fd in ready:
            scenario = sw.look(start, stop)
        else:
            answer(sock, scenario)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""TFTP server of the lab: tftpd-hpa's in.tftpd behind a small listener.

tftpserve.py --root DIR [--port N] [--log FILE] [--ready FILE]
             [--refuse N] [--silent]

The listener owns UDP 127.0.0.1:PORT and logs every read request (file name
and options). It answers the first N requests itself with a TFTP error
(--refuse), or none at all (--silent); every other request is handed to
in.tftpd, started the way inetd starts it, with the socket and the waiting
request as its standard input, so that the real server reads and serves it.
"""

import argparse
import os
import socket
import subprocess
import sys

OP_RRQ, OP_ERROR = 1, 5


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port", type=int, default=69)
    ap.add_argument("--log", default="/dev/null")
    ap.add_argument("--ready")
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--silent", action="store_true")
    return ap.parse_args()


def describe(packet):
    """'RRQ name mode opt=value ...' for a read request, else the opcode."""
    op = int.from_bytes(packet[:2], "big")
    if op != OP_RRQ:
        return f"op{op}"
    fields = packet[2:].split(b"\0")[:-1]
    words = [f.decode("latin-1") for f in fields]
    opts = [f"{words[i].lower()}={words[i + 1]}" for i in range(2, len(words) - 1, 2)]
    return " ".join(["RRQ"] + words[:2] + opts)


def main():
    args = parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    if args.ready:
        with open(args.ready, "w", encoding="utf-8") as f:
            f.write(f"{os.getpid()}\n")
    seen = 0
    while True:
        packet, peer = sock.recvfrom(65536, socket.MSG_PEEK)
        what = describe(packet)
        if int.from_bytes(packet[:2], "big") != OP_RRQ:
            sock.recvfrom(65536)
            continue
        seen += 1
        with open(args.log, "a", encoding="utf-8") as f:
            if args.silent:
                f.write(f"{what} -> ignored\n")
            elif seen <= args.refuse:
                f.write(f"{what} -> refused\n")
            else:
                f.write(f"{what} -> in.tftpd\n")
        if args.silent or seen <= args.refuse:
            sock.recvfrom(65536)
            if not args.silent:
                sock.sendto(OP_ERROR.to_bytes(2, "big") + (0).to_bytes(2, "big")
                            + b"lab: refused\0", peer)
            continue
        # in.tftpd reads the request itself, forks the transfer and leaves at
        # once (-t 0), so that the listener sees every request. It leaves the
        # shared socket non-blocking.
        subprocess.run(["/usr/sbin/in.tftpd", "-s", "-t", "0", args.root], stdin=sock,
                       check=False)
        sock.setblocking(True)


if __name__ == "__main__":
    sys.exit(main())

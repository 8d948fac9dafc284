#!/usr/bin/python3
"""FTP server of the lab (pyftpdlib).

ftpserve.py --root DIR --user NAME --password TEXT [--port N] [--log FILE]
            [--ready FILE] [--refuse N]

One account with the given name and password, reading DIR. The first N
connections (--refuse) are turned away with 421 before the greeting. Logged:
connections, logins (the user name, never the password) and files sent.
"""

import argparse
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--port", type=int, default=21)
    ap.add_argument("--log", default="/dev/null")
    ap.add_argument("--ready")
    ap.add_argument("--refuse", type=int, default=0)
    return ap.parse_args()


ARGS = parse_args()
STATE = {"connections": 0}


def log(line):
    with open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(FTPHandler):
    def handle(self):
        STATE["connections"] += 1
        if STATE["connections"] <= ARGS.refuse:
            log(f"connection {STATE['connections']} refused")
            self.respond("421 lab: refused")
            self.close_when_done()
            return
        log(f"connection {STATE['connections']} served")
        super().handle()

    def on_login(self, username):
        log(f"login {username}")

    def on_login_failed(self, username, password):
        log(f"login failed {username}")

    def on_file_sent(self, file):
        log(f"sent {os.path.relpath(file, os.path.realpath(ARGS.root))}")


def main():
    logging.basicConfig(level=logging.CRITICAL)
    authorizer = DummyAuthorizer()
    authorizer.add_user(ARGS.user, ARGS.password, ARGS.root, perm="elr")
    Handler.authorizer = authorizer
    server = FTPServer(("127.0.0.1", ARGS.port), Handler)
    if ARGS.ready:
        with open(ARGS.ready, "w", encoding="utf-8") as f:
            f.write(f"{os.getpid()}\n")
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

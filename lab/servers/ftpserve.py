#!/usr/bin/python3
"""FTP server of the lab (pyftpdlib), started by the driver once per boot
(see switch.py for how it serves one scenario at a time).

ftpserve.py [--name NAME (ftp)] [--port N (21)]

A scenario's options (serve_ftp USER PASSWORD OPTIONS):
  --user NAME --password TEXT [--refuse N] [--silent] [--rate BYTES]
  [--hold FILE]

One account with the given name and password, reading the scenario's
/tmp/srv/www. The first N connections (--refuse) are turned away with 421
before the greeting; with --silent every connection is accepted and never
greeted; --rate sends file data at about BYTES a second;
with --hold the data connection stops after its first block, logs "data
held", and goes on ("data released") once FILE (a path of the scenario's root) exists. Logged to the scenario's /tmp/srv/NAME.log: connections,
logins (the user name, never the password) and files sent.
"""

import argparse
import logging
import os
import sys
import traceback

# FTP over TLS is not served: pyftpdlib's optional import of pyOpenSSL costs
# more than all the rest of its start in the guest.
sys.modules["OpenSSL"] = None

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.ioloop import IOLoop
from pyftpdlib.servers import FTPServer

import switch


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", default="ftp")
    ap.add_argument("--port", type=int, default=21)
    return ap.parse_args()


def scenario_parser():
    ap = switch.option_parser()
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--rate", type=int)
    ap.add_argument("--hold")
    return ap


def handler_for(s):
    """The handler class of scenario s: its account, counter and log."""
    authorizer = DummyAuthorizer()
    authorizer.add_user(s.opts.user, s.opts.password, s.www, perm="elr")
    top = os.path.realpath(s.www)
    state = {"connections": 0}

    class Handler(FTPHandler):
        def handle(self):
            state["connections"] += 1
            n = state["connections"]
            if s.opts.silent:
                s.log(f"connection {n} not greeted")
                return
            if n <= s.opts.refuse:
                s.log(f"connection {n} refused")
                self.respond("421 lab: refused")
                self.close_when_done()
                return
            s.log(f"connection {n} served")
            super().handle()

        def on_login(self, username):
            s.log(f"login {username}")

        def on_login_failed(self, username, password):
            s.log(f"login failed {username}")

        def on_file_sent(self, file):
            s.log(f"sent {os.path.relpath(file, top)}")

    Handler.authorizer = authorizer
    if s.opts.rate:
        Handler.dtp_handler = type("SlowDTP", (ThrottledDTPHandler,),
                                   {"read_limit": s.opts.rate, "write_limit": s.opts.rate})
    if s.opts.hold:
        Handler.dtp_handler = hold_dtp(s)
    return Handler


def hold_dtp(s):
    """A data channel that stops after its first block until s.opts.hold
    exists, looked for every 50 ms."""

    class HoldDTP(DTPHandler):
        def __init__(self, sock, cmd_channel):
            super().__init__(sock, cmd_channel)
            self.held = False
            self.hold_poll = None

        def use_sendfile(self):
            return False

        def send(self, data):
            sent = super().send(data)
            if not self.held and sent > 0:
                self.held = True
                s.log("data held")
                self.del_channel()
                self.wait()
            return sent

        def wait(self):
            if os.path.exists(s.path(s.opts.hold)):
                s.log("data released")
                self.add_channel(events=self.ioloop.WRITE)
            else:
                self.hold_poll = self.ioloop.call_later(0.05, self.wait, _errback=self.handle_error)

        def close(self):
            if self.hold_poll is not None and not self.hold_poll.cancelled:
                self.hold_poll.cancel()
            super().close()

    return HoldDTP


class Wakeup:
    """The switch's descriptor as a channel of pyftpdlib's loop."""

    def __init__(self, ioloop, sw, on_wake):
        self.sw, self.on_wake = sw, on_wake
        ioloop.register(sw.wake_fd, self, ioloop.READ)

    def readable(self):
        return True

    def writable(self):
        return False

    def handle_read_event(self):
        self.on_wake()

    def handle_close(self):
        pass

    def handle_error(self):
        traceback.print_exc()


def main():
    args = parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    ioloop = IOLoop.instance()
    sw = switch.Switch(args.name, scenario_parser())
    server = None

    def start(s):
        nonlocal server
        server = FTPServer(("127.0.0.1", args.port), handler_for(s), ioloop=ioloop)
        return None

    def stop(_):
        nonlocal server
        if server is not None:
            server.close()
            server = None

    Wakeup(ioloop, sw, lambda: sw.look(start, stop))
    ioloop.loop()


if __name__ == "__main__":
    sys.exit(main())

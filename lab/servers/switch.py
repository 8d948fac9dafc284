"""What the lab's test servers share: the driver starts each of them once per
boot, and they serve one scenario at a time.

The driver keeps /run/lab/current pointing at the root of the scenario that
runs. A scenario's serve_NAME call writes the server's options, one word a
line, to /tmp/srv/NAME.opts of that root and sends the server SIGUSR1; so does
the driver when a scenario ends, after it removed the link. On each signal
the server looks again: with options it starts afresh for that scenario (new
counters, the listening socket open) and writes "ready" to /tmp/srv/NAME.ready
(or "error ..." for options it cannot use); without it closes the socket,
so that the port refuses connections as when no server runs, and removes the
ready file. After each look it writes "on" or "off" to /run/lab/srv/NAME.state
for the driver.
"""

import argparse
import os
import signal
import threading

CURRENT = "/run/lab/current"
STATE_DIR = "/run/lab/srv"


class Scenario:
    """The scenario being served: its root, its options and its log."""

    def __init__(self, name, root, opts):
        self.name = name
        self.root = root
        self.opts = opts
        self.lock = threading.Lock()

    def path(self, inside):
        """A path of the scenario's root as seen from outside of it."""
        return os.path.join(self.root, inside.lstrip("/"))

    @property
    def www(self):
        return self.path("/tmp/srv/www")

    def log(self, line):
        # A connection may outlive its scenario: a root that is gone takes no line.
        try:
            with self.lock, open(self.path(f"/tmp/srv/{self.name}.log"), "a", encoding="utf-8") as f:
                f.write(line + "\n")
        except OSError:
            pass


class OptionParser(argparse.ArgumentParser):
    """A parser of a scenario's options: a wrong one is an error for that
    scenario, the server goes on."""

    def __init__(self):
        super().__init__(add_help=False, exit_on_error=False)

    def error(self, message):
        raise ValueError(message)


def option_parser():
    return OptionParser()


class Switch:
    """The SIGUSR1 handshake of one server: a descriptor that becomes readable
    on the signal, and the look at what the current scenario asks for."""

    def __init__(self, name, parser):
        self.name = name
        self.parser = parser
        self.wake_fd, wfd = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.signal(signal.SIGUSR1, lambda *_: None)
        signal.set_wakeup_fd(wfd)
        os.makedirs(STATE_DIR, exist_ok=True)
        self.served = None
        self.report("off")

    def drain(self):
        try:
            while os.read(self.wake_fd, 256):
                pass
        except BlockingIOError:
            pass

    def report(self, state):
        path = os.path.join(STATE_DIR, self.name + ".state")
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(state + "\n")
        os.replace(path + ".new", path)

    def look(self, start, stop):
        """After a wake-up: stop(old) for the scenario served so far, if any,
        then start(scenario) when the current one has options; start returns
        an error text or None. Returns the scenario served now, or None."""
        self.drain()
        old, self.served = self.served, None
        if old is not None:
            stop(old)
            try:
                os.remove(old.path(f"/tmp/srv/{self.name}.ready"))
            except OSError:
                pass
        try:
            root = os.path.realpath(CURRENT, strict=True)
            with open(os.path.join(root, f"tmp/srv/{self.name}.opts"), encoding="utf-8") as f:
                words = f.read().splitlines()
        except OSError:
            self.report("off")
            return None
        try:
            opts = self.parser.parse_args(words)
            scenario = Scenario(self.name, root, opts)
            error = start(scenario)
        except (argparse.ArgumentError, OSError, ValueError) as e:  # a wrong option, a missing file
            error = str(e)
        ready = os.path.join(root, f"tmp/srv/{self.name}.ready")
        try:
            with open(ready, "w", encoding="utf-8") as f:
                f.write("ready\n" if error is None else f"error {error}\n")
        except OSError:
            error = error or "no ready file"
        if error is None:
            self.served = scenario
        self.report("off" if error else "on")
        return self.served

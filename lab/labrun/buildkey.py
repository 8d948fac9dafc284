"""The board key that an updater binary was built for, read from the file: the
updater's build line holds the marker "UPDATE_BOARD_KEY=N flash " as one
string, so that no binary of a foreign architecture has to run on the host
(its "update --version" prints the same line)."""

import re

MARKER = re.compile(rb"UPDATE_BOARD_KEY=([0-9]+) flash ")


def build_key(path):
    """The key of the binary at path, or None when it holds no marker or
    markers of different keys."""
    with open(path, "rb") as f:
        keys = {int(m.group(1)) for m in MARKER.finditer(f.read())}
    return keys.pop() if len(keys) == 1 else None


def key_mismatch(path, key):
    """None when the binary at path was built for board key key, else why not."""
    built = build_key(path)
    if built is None:
        return f"{path} holds no board key marker (UPDATE_BOARD_KEY=N): not an updater of this tree"
    if built != key:
        return f"{path} was built for board key {built}, not for --key {key}"
    return None

"""The words of a scenario file: numbers, terminal bytes and the error that
names what is wrong with a file."""

_ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "b": b"\b", "e": b"\x1b", "\\": b"\\"}


class ScenarioError(Exception):
    pass


def parse_number(text, what):
    try:
        return int(text, 0)
    except ValueError:
        raise ScenarioError(f"{what}: not a number: {text!r}") from None


def unescape(text, what):
    r"""Terminal bytes: backslash escapes \r \n \t \b \e \xNN and \\."""
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        nxt = text[i + 1:i + 2]
        if nxt in _ESCAPES:
            out += _ESCAPES[nxt]
            i += 2
            continue
        try:
            if nxt != "x" or len(text) < i + 4:
                raise ValueError
            out.append(int(text[i + 2:i + 4], 16))
        except ValueError:
            raise ScenarioError(f"{what}: bad escape {text[i:i + 4]!r}") from None
        i += 4
    return bytes(out)

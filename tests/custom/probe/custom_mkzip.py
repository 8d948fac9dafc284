#!/usr/bin/python3
"""Writes ZIP archives for the lab's customization scenarios, as a Unix host
would make it (files deflated, links stored):
    custom_mkzip.py OUT MEMBER... [-- OUT MEMBER...]...
MEMBER is NAME=@FILE (the file's bytes), NAME=TEXT (the text, with \\n for a
line end), NAME/ (a folder) or NAME->TARGET (a symbolic link). Several
archives in one run save the interpreter's start on the lab's slow guest."""
import stat
import sys
import zipfile


def write(out, members):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
        for member in members:
            if "->" in member:
                name, target = member.split("->", 1)
                mode, data = stat.S_IFLNK | 0o777, target.encode()
            elif "=" in member:
                name, value = member.split("=", 1)
                mode = stat.S_IFREG | 0o644
                if value.startswith("@"):
                    with open(value[1:], "rb") as f:
                        data = f.read()
                else:
                    data = value.replace("\\n", "\n").encode()
            elif member.endswith("/"):
                name, mode, data = member, stat.S_IFDIR | 0o755, b""
            else:
                sys.exit("bad member: " + member)
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            # Links and folders are stored, as zip tools store them.
            if stat.S_ISREG(mode):
                info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)


def main(args):
    while args:
        end = args.index("--") if "--" in args else len(args)
        if end == 0:
            sys.exit(__doc__)
        write(args[0], args[1:end])
        args = args[end + 1 :]
    if not sys.argv[1:]:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

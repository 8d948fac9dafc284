#!/usr/bin/python3
"""Writes a ZIP archive for the lab's customization scenarios, as a Unix host
would make it (files deflated, links stored):
    custom_mkzip.py OUT MEMBER...
MEMBER is NAME=@FILE (the file's bytes), NAME=TEXT (the text, with \\n for a
line end), NAME/ (a folder) or NAME->TARGET (a symbolic link)."""
import stat
import sys
import zipfile


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    with zipfile.ZipFile(argv[1], "w", zipfile.ZIP_DEFLATED) as zf:
        for spec in argv[2:]:
            if "->" in spec:
                name, target = spec.split("->", 1)
                mode, data = stat.S_IFLNK | 0o777, target.encode()
            elif "=" in spec:
                name, value = spec.split("=", 1)
                mode = stat.S_IFREG | 0o644
                if value.startswith("@"):
                    with open(value[1:], "rb") as f:
                        data = f.read()
                else:
                    data = value.replace("\\n", "\n").encode()
            elif spec.endswith("/"):
                name, mode, data = spec, stat.S_IFDIR | 0o755, b""
            else:
                sys.exit("bad member: " + spec)
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            # Links and folders are stored, as zip tools store them.
            if stat.S_ISREG(mode):
                info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)


if __name__ == "__main__":
    main(sys.argv)

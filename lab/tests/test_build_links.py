#!/usr/bin/python3
"""The build folder as the device sees it: bound at /lab/build in a root of
its own, whose /tmp and /var are empty. A link in it that is absolute, or that
leaves the folder, points at nothing there (or at what the device holds under
that name), for a checkout under /var/tmp or /tmp at least. LAB_BUILD_DIR
names the build folder."""

import os
import sys
import unittest


def links_leaving(top):
    """(link, target) of every symbolic link under top that is absolute or
    resolves outside top; the lab runs' artefacts are left out."""
    top = os.path.abspath(top)
    bad = []
    for folder, dirs, files in os.walk(top):
        # What the lab's runs keep (lab/artefacts) is the devices' own.
        if folder == os.path.join(top, "lab"):
            dirs[:] = [d for d in dirs if d != "artefacts"]
        for name in dirs + files:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                continue
            target = os.readlink(path)
            inside = os.path.normpath(os.path.join(folder, target))
            if os.path.isabs(target) or os.path.commonpath([top, inside]) != top:
                bad.append((os.path.relpath(path, top), target))
    return bad


class BuildLinksTest(unittest.TestCase):
    def test_no_link_leaves_the_build_folder(self):
        top = os.environ.get("LAB_BUILD_DIR")
        if not top:
            self.skipTest("LAB_BUILD_DIR is not set")
        self.assertTrue(os.path.isfile(os.path.join(top, "lab-servers", "lib.sh")),
                        "the build folder has no copy of the lab's servers")
        self.assertEqual(links_leaving(top), [])


if __name__ == "__main__":
    sys.exit(unittest.main())

#!/usr/bin/python3
"""scripts/rehearse on the simulated recorder of the build's board key, in
one boot: a good package, a damaged one, one for other boards and, on NOR, a
package whose kernel has no flash offset (it would land on the boot loader). The
packages come from a folder under /tmp, which the device cannot see itself.
REHEARSE_UPDATE names the updater (pkgtool beside it), REHEARSE_KEY its key."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Kernel and program offsets in the chip on NOR (key 3); NAND writes each at
# its partition's start.
NOR_OFFSETS = {3: ("@0x270000", "@0x570000")}


class RehearseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        update = os.environ["REHEARSE_UPDATE"]
        cls.key = int(os.environ["REHEARSE_KEY"])
        pkgtool = os.path.join(os.path.dirname(update), "pkgtool")
        cls.tmp = tempfile.TemporaryDirectory(prefix="rehearse-test-", dir="/tmp")
        d = cls.tmp.name
        with open(os.path.join(d, "kernel"), "wb") as f:
            f.write(os.urandom(65537))
        with open(os.path.join(d, "program"), "wb") as f:
            f.write(os.urandom(100000))
        ok, op = NOR_OFFSETS.get(cls.key, ("", ""))

        def create(name, boards, kernel_at=ok, *extra, check=True):
            run = subprocess.run([pkgtool, "create", os.path.join(d, name), "--key", str(cls.key), "--inner",
                                  "B3102.00", "--field1", "lab", "--pub", "B3102", "--boards", boards, "--slot",
                                  f"3={d}/kernel{kernel_at}", "--slot", f"4={d}/program{op}", *extra],
                                 check=check, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            return os.path.join(d, name) if check else run

        cls.names = [create("good.bin", "KX-2101$NVR-LAB"), create("damaged.bin", "NVR-LAB"),
                     create("other.bin", "KX-2101$KX-2202")]
        with open(cls.names[1], "r+b") as f:
            f.seek(5000)
            byte = f.read(1)
            f.seek(5000)
            f.write(bytes([byte[0] ^ 0xFF]))
        cls.refused_create = None
        if cls.key in NOR_OFFSETS:
            # pkgtool refuses it; the expert override builds it all the same.
            cls.refused_create = create("refused.bin", "NVR-LAB", "", check=False)
            cls.names.append(create("no-offset.bin", "NVR-LAB", "", "--unchecked"))
        run = subprocess.run([os.path.join(TOP, "scripts", "rehearse"), "--key", str(cls.key), "--update", update,
                              "--json", *cls.names], stdout=subprocess.PIPE, text=True)
        cls.status = run.returncode
        cls.report = json.loads(run.stdout)
        cls.by_name = {os.path.basename(r["package"]): r for r in cls.report["rehearsals"]}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def states(self, name):
        return {p["device"]: (p["state"], p.get("slot")) for p in self.by_name[name]["partitions"]}

    def test_a_good_package_lands_and_the_device_reboots(self):
        r = self.by_name["good.bin"]
        self.assertTrue(r["ok"], r["verdict"])
        self.assertEqual(r["exit_status"], 0)
        self.assertTrue(any("Update success. System reboot now..." in line for line in r["console"]), r["console"])
        self.assertEqual(r["progress"][-1], 100)
        self.assertGreater(r["reboot_requests"], 0)
        states = self.states("good.bin")
        self.assertEqual(states.pop("/dev/mtd4"), ("holds its sub-image", 3))
        self.assertEqual(states.pop("/dev/mtd5"), ("holds its sub-image", 4))
        states.pop("/dev/mtd3")
        self.assertEqual({s for s, _ in states.values()}, {"untouched"})

    def test_refused_packages_write_nothing(self):
        for name, status, said, meaning in (
                ("damaged.bin", 252, "update check crc failed.", "the package's CRC is wrong"),
                ("other.bin", 253, "Board type is not compatible.", "the package is not made for this board")):
            with self.subTest(name):
                r = self.by_name[name]
                self.assertFalse(r["ok"])
                self.assertEqual(r["exit_status"], status)
                self.assertEqual(r["status_meaning"], meaning)
                self.assertTrue(any(said in line for line in r["console"]), r["console"])
                self.assertEqual(r["written"], [])
                self.assertEqual(r["verdict"], "refused: nothing was written")

    def test_a_kernel_without_its_offset_is_refused_before_the_boot_loader_is_touched(self):
        if self.key not in NOR_OFFSETS:
            self.skipTest("NAND has no flash offsets")
        self.assertEqual(self.refused_create.returncode, 1)
        self.assertIn("outside partition kernel", self.refused_create.stderr)
        r = self.by_name["no-offset.bin"]
        self.assertFalse(r["ok"])
        self.assertTrue(any("outside partition kernel" in line for line in r["console"]), r["console"])
        self.assertEqual(self.states("no-offset.bin")["/dev/mtd1"], ("untouched", None))
        self.assertEqual(r["written"], [])
        self.assertEqual(r["verdict"], "refused: nothing was written")

    def test_the_run_fails_unless_every_package_lands(self):
        self.assertFalse(self.report["ok"])
        self.assertEqual(self.status, 1)


if __name__ == "__main__":
    sys.exit(unittest.main())

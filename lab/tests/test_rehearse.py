#!/usr/bin/python3
"""scripts/rehearse on the simulated recorder of the build's board key, in
two boots. The first, on a device without trust keys: a good package, a
damaged one, one for other boards and, on NOR, a package whose kernel has no
flash offset (it would land on the boot loader). The second, on a device
that trusts one key: a package that key signed (its kernel a uImage), one
signed by another key, an unsigned one, and a signed one whose own updater
changes a few bytes deep inside a partition that no sub-image names, where a
comparison of the partition's first erase blocks would see nothing. A
package whose own updater is built for another machine than the guest's is
refused before any boot. The packages come from a folder under /tmp, which
the device cannot see itself. REHEARSE_UPDATE names the updater,
REHEARSE_KEY its key, REHEARSE_PKGTOOL a pkgtool of this machine (default:
the one beside the updater)."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(TOP, "lab"))

from labrun.boards import BOARDS  # noqa: E402 (after the path is set)

# Kernel and program offsets in the chip on NOR (key 3); NAND writes each at
# its partition's start.
NOR_OFFSETS = {3: ("@0x270000", "@0x570000")}
# The package's own updater of "deep.bin": it changes 4 KiB at 1 MiB into
# the ActiveX partition (mtd6, which the package has no sub-image for), then
# does the update.
DEEP_OFFSET = 0x100000
DEEP_UPDATER = f"""#!/bin/sh
head -c 4096 /dev/zero >/tmp/deep
/lab/update flashcp -g 0 -l 4096 -o {DEEP_OFFSET} /tmp/deep /dev/mtd6 >/dev/null 2>&1
exec /lab/update "$@"
"""


def uimage(data):
    """A legacy uImage of data: magic, header CRC, size and data CRC big-endian."""
    header = bytearray(64)
    struct.pack_into(">IIIIIII", header, 0, 0x27051956, 0, 0, len(data), 0x8000, 0x8000, zlib.crc32(data))
    struct.pack_into(">I", header, 4, zlib.crc32(bytes(header)))
    return bytes(header) + data


class RehearseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        update = os.environ["REHEARSE_UPDATE"]
        cls.key = int(os.environ["REHEARSE_KEY"])
        pkgtool = os.environ.get("REHEARSE_PKGTOOL") or os.path.join(os.path.dirname(update), "pkgtool")
        with open(update, "rb") as f:
            cls.arm = f.read(20)[18] == 40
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

        board = BOARDS[cls.key].board_type
        cls.names = [create("good.bin", f"KX-2101${board}"), create("damaged.bin", board),
                     create("other.bin", "KX-2101$KX-2202")]
        if cls.key != 0:
            # A package for the key-0 board, whose type every lab board had once.
            cls.names.append(create("key0-board.bin", BOARDS[0].board_type))
        with open(cls.names[1], "r+b") as f:
            f.seek(5000)
            byte = f.read(1)
            f.seek(5000)
            f.write(bytes([byte[0] ^ 0xFF]))
        cls.refused_create = None
        if cls.key in NOR_OFFSETS:
            # pkgtool refuses it; the expert override builds it all the same.
            cls.refused_create = create("refused.bin", board, "", check=False)
            cls.names.append(create("no-offset.bin", board, "", "--unchecked"))
        rehearse = [os.path.join(TOP, "scripts", "rehearse"), "--key", str(cls.key), "--update", update,
                    "--pkgtool", pkgtool, "--json"]
        run = subprocess.run([*rehearse, *cls.names], stdout=subprocess.PIPE, text=True)
        cls.status = run.returncode
        cls.report = json.loads(run.stdout)
        cls.by_name = {os.path.basename(r["package"]): r for r in cls.report["rehearsals"]}

        def keygen(name):
            out = subprocess.run([pkgtool, "keygen", f"{d}/{name}.key", f"{d}/{name}.pem"], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
            return out.split()[3].rstrip(":")

        def sign(name, key):
            subprocess.run([pkgtool, "sign", os.path.join(d, name), "--key", f"{d}/{key}.key"], check=True,
                           stdout=subprocess.DEVNULL)

        cls.maker_id, cls.other_id = keygen("maker"), keygen("other")
        with open(os.path.join(d, "kernel"), "wb") as f:
            f.write(uimage(os.urandom(70000)))
        with open(os.path.join(d, "deep.sh"), "w") as f:
            f.write(DEEP_UPDATER)
        signed = [create("signed.bin", board), create("wrong.bin", board), create("unsigned.bin", board),
                  create("deep.bin", board, ok, "--slot", f"8={d}/deep.sh")]
        for name, key in (("signed.bin", "maker"), ("wrong.bin", "other"), ("deep.bin", "maker")):
            sign(name, key)
        run = subprocess.run([*rehearse, "--trust-key", f"{d}/maker.pem", "--expect", "installed", *signed],
                             stdout=subprocess.PIPE, text=True)
        cls.trusted_status = run.returncode
        cls.trusted = json.loads(run.stdout)
        cls.by_name.update({os.path.basename(r["package"]): r for r in cls.trusted["rehearsals"]})
        # An updater slot of the other lab's machine: an ELF head for ARM
        # (machine 40) or x86-64 (62).
        with open(os.path.join(d, "foreign"), "wb") as f:
            f.write(b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack("<HH", 2, 62 if cls.arm else 40) + bytes(44))
        foreign = create("foreign.bin", board, ok, "--slot", f"8={d}/foreign")
        cls.foreign = subprocess.run([*rehearse, foreign], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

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
                ("damaged.bin", 252, "do not match its cover record.",
                 "the package's CRC is wrong, or its cover record does not match it"),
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

    def test_a_trusted_device_installs_only_what_its_key_signed(self):
        r = self.by_name["signed.bin"]
        self.assertEqual(r["outcome"], "installed", r["verdict"])
        self.assertIn("boots the new firmware", r["verdict"])
        self.assertEqual(r["kernel"]["check"], "uImage header and data CRC good")
        self.assertEqual(r["assumed"]["trust_keys"], [{"file": "maker.pem", "id": self.maker_id}])
        self.assertEqual(r["signature"], {"signed": True, "key_id": self.maker_id,
                                          "accepted_by_trust_key": "maker.pem", "accepted_key_id": self.maker_id})
        self.assertEqual(r["updater"]["guest"], "arm" if self.arm else "x86")
        self.assertIn(f"UPDATE_BOARD_KEY={self.key} flash", r["updater"]["version_line"])
        for name, signer, reason in (("wrong.bin", self.other_id, "signed by a key that this device does not trust"),
                                     ("unsigned.bin", None, "the package is not signed")):
            with self.subTest(name):
                r = self.by_name[name]
                self.assertEqual((r["outcome"], r["exit_status"]), ("refused", 250), r["verdict"])
                self.assertEqual(r["written"], [])
                self.assertEqual(r["signature"]["key_id"], signer)
                self.assertIsNone(r["signature"]["accepted_by_trust_key"])
                self.assertIn(reason, r["refusal_reason"])
        self.assertEqual(self.trusted_status, 1)
        self.assertFalse(self.trusted["passed"])

    def test_a_change_deep_inside_a_partition_is_seen(self):
        r = self.by_name["deep.bin"]
        self.assertEqual(r["exit_status"], 0, r["console"])
        self.assertEqual(r["signature"]["accepted_by_trust_key"], "maker.pem")
        mtd6 = next(p for p in r["partitions"] if p["device"] == "/dev/mtd6")
        self.assertEqual(mtd6["state"], "damaged")
        self.assertRegex(mtd6["detail"], r"the first at offset 0x10[0-9a-f]{4}$")
        self.assertEqual(r["outcome"], "failed")
        self.assertIn("damaged /dev/mtd6", r["verdict"])

    def test_an_own_updater_for_another_machine_is_refused_before_the_boot(self):
        self.assertEqual(self.foreign.returncode, 2)
        self.assertIn("which the arm guest cannot run" if self.arm else "ELF file for ARM, which the x86 guest "
                      "cannot run", self.foreign.stderr)
        self.assertEqual(self.foreign.stdout, "")

    def test_a_package_for_another_lab_board_is_refused(self):
        if self.key == 0:
            self.skipTest("the package is made for this board")
        r = self.by_name["key0-board.bin"]
        self.assertEqual((r["outcome"], r["exit_status"]), ("refused", 253), r["verdict"])
        self.assertEqual(r["assumed"]["board_type"], BOARDS[self.key].board_type)
        self.assertNotEqual(BOARDS[self.key].board_type, BOARDS[0].board_type)

    def test_the_run_fails_unless_every_package_lands(self):
        self.assertFalse(self.report["ok"])
        self.assertEqual(self.status, 1)


if __name__ == "__main__":
    sys.exit(unittest.main())

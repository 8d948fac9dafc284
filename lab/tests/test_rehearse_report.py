#!/usr/bin/python3
"""scripts/rehearse's reading of what a device brought back, on the host: the
partitions' states over every byte, the kernel's check as a boot loader makes
it, the outcome and when the verdict says that the recorder boots the new
firmware, the refusal's reason, the signature, the package's own updater
against the guest's machine, the trust keys' ids, --expect, and the report
against its schema (scripts/rehearse.schema.json)."""

import base64
import copy
import dataclasses
import json
import os
import struct
import sys
import tempfile
import types
import unittest
import zlib
from unittest import mock

import jsonschema

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
# The script has no .py name: run its source as the module "rehearse".
REHEARSE = os.path.join(TOP, "scripts", "rehearse")
rehearse = types.ModuleType("rehearse")
rehearse.__file__ = REHEARSE
with open(REHEARSE, encoding="utf-8") as f:
    exec(compile(f.read(), REHEARSE, "exec"), rehearse.__dict__)  # noqa: S102 (our own script)

from labrun.boards import BOARDS  # noqa: E402 (the script set the path)
from labrun.checks import pattern_bytes  # noqa: E402

with open(os.path.join(TOP, "scripts", "rehearse.schema.json"), encoding="utf-8") as f:
    SCHEMA = json.load(f)


def small(board, erasesize):
    """The board with every partition eight erase blocks long, so that a
    whole-partition copy stays small."""
    parts = tuple(p._replace(size=8 * erasesize) for p in board.parts)
    return dataclasses.replace(board, erasesize=erasesize, parts=parts)


SMALL = {0: small(BOARDS[0], 4096), 3: small(BOARDS[3], 4096)}
SIZE = 8 * 4096
# Read a partition's copy in pieces smaller than a page, so that sub-images,
# erase blocks and changes straddle them as they straddle the real chunks.
CHUNK = 3000


def uimage(data, break_header=False, break_data=False):
    """A legacy uImage of data: magic, header CRC, size and data CRC big-endian."""
    header = bytearray(64)
    crc = zlib.crc32(data) ^ (1 if break_data else 0)
    struct.pack_into(">IIIIIII", header, 0, rehearse.UIMAGE_MAGIC, 0, 0, len(data), 0x8000, 0x8000, crc)
    struct.pack_into(">I", header, 4, zlib.crc32(bytes(header)) ^ (1 if break_header else 0))
    return bytes(header) + data


RANDOM = bytes((i * 7 + 3) & 0xFF for i in range(5000))
UIMAGE = uimage(RANDOM)


def landed(image, size=SIZE):
    """A partition that was erased and then written with image."""
    return image + b"\xff" * (size - len(image))


def changed(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x40]) + data[offset + 1:]


ASSUMED = {"key": 0, "board_type": "NVR-LAB", "device_version": "B3101", "trust_keys": []}
UPDATER = {"path": "/b/update", "machine": "x86-64", "guest": "x86"}


def lay_out(d, key, status, reboots, dumps, log="", console="Update success. System reboot now...\n"):
    """A scenario's out folder: every partition as the pattern left it, those
    of dumps (partition number -> bytes) as given, the device's log."""
    os.makedirs(os.path.join(d, "collect"))
    with open(os.path.join(d, "stdout"), "w") as f:
        f.write(f"rehearse: version update v2.01 UPDATE_BOARD_KEY={key} flash X\n{console}"
                f"rehearse: status {status} seconds 10.5 12.0\n")
    with open(os.path.join(d, "reboots"), "w") as f:
        f.write("".join(f"{n} 1.0 9\n" for n in range(1, reboots + 1)))
    names, log_name = rehearse.collected(key)
    for n, name in names.items():
        with open(os.path.join(d, "collect", name), "wb") as f:
            f.write(dumps.get(n, pattern_bytes(0, SIZE)))
    with open(os.path.join(d, "collect", log_name), "w") as f:
        f.write(log)


def rehearsed(key, status, reboots, dumps, kernel, flash_offset=0, info_sig=None, **out):
    """The report of one rehearsal of a package whose slot 3 is kernel."""
    with tempfile.TemporaryDirectory() as d, mock.patch.dict(rehearse.BOARDS, SMALL), \
            mock.patch.object(rehearse, "CHUNK", CHUNK):
        lay_out(d, key, status, reboots, dumps, **out)
        package = b"\0" * 64 + kernel
        images = rehearse.expected_images(key, [(3, 64, len(kernel), flash_offset)], package)
        return rehearse.report_one(key, "p", ("B3102", [], info_sig), images, d, [], dict(ASSUMED, key=key),
                                   UPDATER)


class ReportTest(unittest.TestCase):
    def test_verdicts(self):
        pattern = pattern_bytes(0, SIZE)
        beyond = landed(RANDOM)[:3 * 4096] + pattern[3 * 4096:4 * 4096] + b"\xff" * (4 * 4096)
        rows = [
            # name, key, status, reboots, kernel image, partitions as read back, flash offset,
            # outcome, kernel partition's state, kernel check or None, words of the verdict
            ("landed, not a uImage", 0, 0, 3, RANDOM, {4: landed(RANDOM)}, 0, "installed", "holds its sub-image",
             "not a uImage, written byte for byte", "installed: every sub-image landed"),
            ("landed, a good uImage", 0, 0, 3, UIMAGE, {4: landed(UIMAGE)}, 0, "installed", "holds its sub-image",
             "uImage header and data CRC good", "boots the new firmware"),
            ("a uImage whose data CRC is wrong", 0, 0, 3, uimage(RANDOM, break_data=True),
             {4: landed(uimage(RANDOM, break_data=True))}, 0, "unbootable", "holds its sub-image",
             "uImage header CRC good, data CRC bad", "would not boot"),
            ("a uImage whose header CRC is wrong", 0, 0, 3, uimage(RANDOM, break_header=True),
             {4: landed(uimage(RANDOM, break_header=True))}, 0, "unbootable", "holds its sub-image",
             "uImage header CRC bad", "would not boot"),
            ("no reboot", 0, 0, 0, RANDOM, {4: landed(RANDOM)}, 0, "failed", "holds its sub-image",
             "not a uImage, written byte for byte", "no reboot request"),
            ("half a kernel", 0, 0, 3, RANDOM, {4: landed(RANDOM[:2000])}, 0, "failed", "damaged", None,
             "did not land"),
            ("refused", 0, 252, 3, RANDOM, {}, 0, "refused", "untouched", None, "refused: nothing was written"),
            ("a byte changed in another partition past the first erase blocks", 0, 0, 3, UIMAGE,
             {4: landed(UIMAGE), 6: changed(pattern, 6 * 4096 + 5)}, 0, "failed", "holds its sub-image",
             "uImage header and data CRC good", "damaged /dev/mtd6"),
            ("an erase block beyond the kernel neither erased nor as it was", 0, 0, 3, RANDOM,
             {4: changed(beyond, 7 * 4096)}, 0, "failed", "damaged", None, "did not land"),
            ("a kernel's rest partly erased, partly as it was", 0, 0, 3, RANDOM, {4: beyond}, 0, "installed",
             "holds its sub-image", "not a uImage, written byte for byte", "installed"),
            ("a partition read back short", 0, 0, 3, RANDOM, {4: landed(RANDOM), 5: pattern[:SIZE - 1]}, 0,
             "failed", "holds its sub-image", "not a uImage, written byte for byte", "not read back whole"),
            ("NOR at its partition", 3, 0, 3, UIMAGE, {4: landed(UIMAGE)}, 0x270000, "installed",
             "holds its sub-image", "uImage header and data CRC good", "boots the new firmware"),
            ("NOR elsewhere", 3, 0, 3, RANDOM, {}, 0, "failed", "untouched", None, "did not land"),
        ]
        for name, key, status, reboots, kernel, dumps, flash_offset, outcome, state, check, words in rows:
            with self.subTest(name):
                r = rehearsed(key, status, reboots, dumps, kernel, flash_offset)
                self.assertEqual(r["outcome"], outcome, r["verdict"])
                self.assertEqual(r["ok"], outcome == "installed")
                self.assertIn(words, r["verdict"])
                parts = {p["device"]: p for p in r["partitions"]}
                self.assertEqual(parts["/dev/mtd4"]["state"], state, parts["/dev/mtd4"]["detail"])
                self.assertEqual(parts["/dev/mtd1"]["state"], "untouched")
                self.assertEqual(r["kernel"]["check"] if r["kernel"] else None, check)
                if check:
                    self.assertIn(f"kernel: {check}", r["verdict"])
                self.assertEqual(r["seconds"], 1.5)
                self.assertEqual(r["written"] == [], state == "untouched")
                self.assertEqual(r["updater"]["version_line"], f"update v2.01 UPDATE_BOARD_KEY={key} flash X")

    def test_the_first_changed_byte_and_the_count_over_the_whole_partition(self):
        pattern = pattern_bytes(0, SIZE)
        data = changed(changed(pattern, SIZE - 1), 5 * 4096 + 17)
        r = rehearsed(0, 0, 3, {4: landed(RANDOM), 6: data}, RANDOM)
        mtd6 = next(p for p in r["partitions"] if p["device"] == "/dev/mtd6")
        self.assertEqual((mtd6["state"], mtd6["detail"]),
                         ("damaged", f"2 of its {SIZE} bytes changed, the first at offset {5 * 4096 + 17:#x}"))
        self.assertEqual(r["written"], ["/dev/mtd4", "/dev/mtd6"])

    def test_a_file_that_is_no_package_is_never_good(self):
        with tempfile.TemporaryDirectory() as d, mock.patch.dict(rehearse.BOARDS, SMALL):
            lay_out(d, 0, 0, 3, {})
            r = rehearse.report_one(0, "p", None, {}, d, [], ASSUMED, UPDATER)
        self.assertFalse(r["ok"])
        self.assertIsNone(r["signature"]["signed"])

    def test_the_refusal_reason_and_the_trust_key_that_accepted_the_package(self):
        stamp = "2027-01-02 23:35:10[update.cpp 512]"
        rows = [
            # log, console, exit status, reason, trust key (name, id)
            (f"{stamp}Board version B3101{stamp}update refused, nothing written: the package is not signed.",
             "x update refused, nothing written: the package is not signed.\nUpdate failed. System reboot soon...\n",
             250, "update refused, nothing written: the package is not signed.", (None, None)),
            ("", "Board type is not compatible.\nUpdate failed. System reboot soon...\n", 253,
             "Board type is not compatible.", (None, None)),
            (f"{stamp}Board version{stamp}update check crc failed.", "Update failed. System reboot soon...\n", 252,
             "update check crc failed.", (None, None)),
            ("", "Update failed. System reboot soon...\n", 255, None, (None, None)),
            (f"{stamp}package signed by trust key maker.pem (ed25519 b1a49f33abd45f89){stamp}done",
             "Update success. System reboot now...\n", 0, None, ("maker.pem", "b1a49f33abd45f89")),
        ]
        for log, console, status, reason, (name, key_id) in rows:
            with self.subTest(reason or name):
                r = rehearsed(0, status, 3, {4: landed(RANDOM)} if status == 0 else {}, RANDOM,
                              info_sig="b1a49f33abd45f89", log=log, console=console)
                self.assertEqual(r["refusal_reason"], reason)
                self.assertEqual((r["signature"]["accepted_by_trust_key"], r["signature"]["accepted_key_id"]),
                                 (name, key_id))
                self.assertEqual((r["signature"]["signed"], r["signature"]["key_id"]), (True, "b1a49f33abd45f89"))

    def test_the_version_line_says_whether_signatures_are_checked(self):
        for line, built in (("update v2.01 UPDATE_BOARD_KEY=0 flash NAND", None),
                            ("update v2.01 UPDATE_BOARD_KEY=0 flash NAND signatures on", True),
                            ("update v2.01 UPDATE_BOARD_KEY=0 flash NAND, signatures: off", False),
                            (None, None)):
            with self.subTest(line):
                self.assertEqual(rehearse.version_facts(line), (line, built))

    def test_device_version_one_release_before_the_package(self):
        for pub, want in (("B3102", "B3101"), ("B3100", "B3099"), ("B0", "B0")):
            self.assertEqual(rehearse.older_version(pub), want, pub)


def elf(machine, big=False):
    """The head of an ELF file for the machine number."""
    head = bytearray(b"\x7fELF" + bytes([1, 2 if big else 1, 1]) + bytes(9))
    head += struct.pack(">HH" if big else "<HH", 2, machine)
    return bytes(head) + bytes(44)


class MachineTest(unittest.TestCase):
    def test_a_packages_own_updater_must_run_on_the_guest(self):
        rows = [
            # slot 8's bytes, guest, refused
            (elf(62), "x86", False),
            (elf(40), "x86", True),
            (elf(40, big=True), "x86", True),
            (elf(40), "arm", False),
            (elf(62), "arm", True),
            (b"#!/bin/sh\nexit 0\n", "x86", False),
            (b"#!/bin/sh\nexit 0\n", "arm", False),
        ]
        for data, guest, refused in rows:
            with self.subTest(f"{data[:20]!r} on {guest}"):
                package = bytes(100) + data
                reason = rehearse.updater_refusal([(3, 0, 100, 0), (8, 100, len(data), 0)], package, guest)
                self.assertEqual(reason is not None, refused, reason)
                if refused:
                    self.assertIn(f"the {guest} guest cannot run", reason)
        # Only the updater slot counts: an ARM file in a kernel slot is data.
        self.assertIsNone(rehearse.updater_refusal([(3, 0, 64, 0)], elf(40), "x86"))

    def test_the_guest_follows_the_updaters_machine(self):
        for head, guest in ((elf(62), "x86"), (elf(3), "x86"), (elf(40), "arm"), (elf(183), None),
                            (b"#!/bin/sh\n", None)):
            with self.subTest(guest), tempfile.NamedTemporaryFile() as f:
                f.write(head)
                f.flush()
                self.assertEqual(rehearse.guest_of(f.name), guest)


class TrustKeyTest(unittest.TestCase):
    def test_key_ids_of_public_key_files(self):
        raw = bytes(range(0x40, 0x60))
        ed25519 = base64.b64encode(rehearse.ED25519_SPKI + raw).decode()
        # An X25519 key has the same length and another algorithm.
        x25519 = base64.b64encode(bytes.fromhex("302a300506032b656e032100") + raw).decode()
        rows = [
            (f"-----BEGIN PUBLIC KEY-----\n{ed25519}\n-----END PUBLIC KEY-----\n", raw[:8].hex()),
            (f"-----BEGIN PUBLIC KEY-----\n{x25519}\n-----END PUBLIC KEY-----\n", None),
            (f"-----BEGIN PUBLIC KEY-----\n{ed25519[:-8]}\n-----END PUBLIC KEY-----\n", None),
            ("not a key\n", None),
        ]
        for text, want in rows:
            with self.subTest(want), tempfile.NamedTemporaryFile("w") as f:
                f.write(text)
                f.flush()
                self.assertEqual(rehearse.trust_key_id(f.name), want)

    def test_the_scenario_lays_the_keys_and_reads_every_partition_whole(self):
        args = types.SimpleNamespace(via="local", board="NVR-LAB-K3")
        for key in (0, 3):
            for keys in ([], [("maker.pem", "/k/maker.pem", "00" * 8)]):
                with self.subTest(key=key, keys=len(keys)):
                    text = rehearse.scenario_text(key, "/p/Program.bin", args, "B3101", {}, keys)
                    lines = text.splitlines()
                    every = [f"/dev/mtd{n}" for n in range(1, len(BOARDS[key].parts) + 1) if n != 3]
                    collect = next(line.split()[1:] for line in lines if line.startswith("collect "))
                    self.assertEqual(collect, every + ["/var/log/update.log"])
                    self.assertEqual([line.split()[1] for line in lines if line.startswith("fill ")], every)
                    self.assertNotIn("labtool dump", text)
                    self.assertIn("board_type NVR-LAB-K3", lines)
                    self.assertEqual("bring /k/maker.pem /lab/rehearse/trusted/maker.pem" in lines, bool(keys))
                    self.assertEqual(f"cp /lab/rehearse/trusted/* {rehearse.TRUSTED}/" in text, bool(keys))


class ExpectAndSchemaTest(unittest.TestCase):
    def reports(self):
        return [rehearsed(0, 0, 3, {4: landed(UIMAGE)}, UIMAGE, info_sig="b1a49f33abd45f89"),
                rehearsed(0, 250, 3, {}, RANDOM, log="x update refused, nothing written: not signed")]

    def test_expect_passes_only_when_every_outcome_matches(self):
        good, refused = self.reports()
        rows = [
            ([good], None, True), ([good, refused], None, False), ([good], "installed", True),
            ([good, refused], "installed", False), ([refused], "refused", True), ([good], "refused", False),
        ]
        for reports, expect, passed in rows:
            with self.subTest(f"{[r['outcome'] for r in reports]} {expect}"):
                self.assertEqual(rehearse.run_report(0, "local", "x86", expect, reports)["passed"], passed)

    def test_the_report_follows_its_schema_and_the_schema_misses_no_field(self):
        jsonschema.Draft202012Validator.check_schema(SCHEMA)
        validator = jsonschema.Draft202012Validator(SCHEMA)
        run = rehearse.run_report(0, "local", "x86", "installed", self.reports())
        run = json.loads(json.dumps(run))
        validator.validate(run)
        # Every field that the report has is one that the schema requires.
        paths = [(k,) for k in run] + [("rehearsals", 0, k) for k in run["rehearsals"][0]]
        paths += [("rehearsals", 0, sub, k) for sub in ("assumed", "updater", "signature", "kernel")
                  for k in run["rehearsals"][0][sub]]
        for path in paths:
            with self.subTest(path):
                dropped = copy.deepcopy(run)
                holder = dropped
                for step in path[:-1]:
                    holder = holder[step]
                del holder[path[-1]]
                self.assertFalse(validator.is_valid(dropped), f"{path} dropped still passes")


if __name__ == "__main__":
    sys.exit(unittest.main())

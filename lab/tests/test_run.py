#!/usr/bin/python3
"""Host-side tests of the lab's runner (the package labrun): scenario parsing,
fault translation and the checks."""

import os
import subprocess
import sys
import tempfile
import unittest

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, LAB_DIR)

from labrun import buildkey, checks, guest  # noqa: E402 (after the path is set)
from labrun.expect import RebootGaps, Rates, Status, Stream  # noqa: E402
from labrun.scenario import Scenario, arm_skip_reason, x86_skip_reason  # noqa: E402
from labrun.syntax import ScenarioError  # noqa: E402


def scenario(text, group="t", expect="expect stdout has x\n"):
    with tempfile.NamedTemporaryFile("w", suffix=".scn", delete=False) as f:
        f.write(text + expect)
    try:
        return Scenario(f.name, group)
    finally:
        os.unlink(f.name)


def write(folder, name, data):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


class BuildKeyTest(unittest.TestCase):
    def test_run_refuses_an_updater_of_another_board_before_it_boots(self):
        with tempfile.TemporaryDirectory() as d:
            write(d, "key3", b"\x7fELF\0update %s UPDATE_BOARD_KEY=3 flash %s\n\0")
            write(d, "plain", b"\x7fELF\0no marker here\0")
            for name in ("key3", "plain"):
                os.chmod(os.path.join(d, name), 0o755)
            self.assertEqual(buildkey.key_mismatch(os.path.join(d, "key3"), 3), None)
            for name, key, said in (("key3", 0, "was built for board key 3, not for --key 0"),
                                    ("plain", 0, "holds no board key marker")):
                r = subprocess.run([os.path.join(LAB_DIR, "run"), "--update", os.path.join(d, name),
                                    "--key", str(key), "no-such-group"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(said, r.stderr)


class ParseTest(unittest.TestCase):
    def test_blocks_keep_their_lines_and_words_their_quotes(self):
        s = scenario('key 0\nuboot_rev "U-Boot 1.2 rev 7"\nnvram <<EOF\nA:1\n\nB:2\nEOF\n'
                     'run <<END\necho "<<EOF"\nEND\nexpect stdout has "a b"\n')
        self.assertEqual(s.proc["uboot_rev"], "U-Boot 1.2 rev 7\n")
        self.assertEqual(s.proc["nvram"], "A:1\n\nB:2\n")
        self.assertEqual(s.script, 'echo "<<EOF"\n')
        self.assertEqual(s.expects[:2], [Stream("stdout", "has", "a b"), Stream("stdout", "has", "x")])

    def test_refusals(self):
        rows = {
            "no key": "run <<EOF\nEOF\n",
            "unknown key": "key 9\nrun <<EOF\nEOF\n",
            "no script": "key 0\n",
            "unclosed block": "key 0\nrun <<EOF\necho\n",
            "unknown directive": "key 0\nreboot now\nrun <<EOF\nEOF\n",
            "unknown stand-in": "key 0\nfail busybox 1\nrun <<EOF\nEOF\n",
            "bad number": "key 0\nrun <<EOF\nEOF\nexpect status zero\n",
            "bad flash check": "key 0\nrun <<EOF\nEOF\nexpect flash /dev/mtd1 0 4 byte\n",
            "bad block on NOR": "key 3\nbadblocks 1\nrun <<EOF\nEOF\n",
            "answer without a terminal": "key 0\nanswer ok y\nrun <<EOF\nEOF\n",
            "answer with a bad escape": "key 0\ntty on\nanswer ok '\\q'\nrun <<EOF\nEOF\n",
            "answer with a short hex escape": "key 0\ntty on\nanswer ok '\\x4'\nrun <<EOF\nEOF\n",
            "answer without bytes": "key 0\ntty on\nanswer ok\nrun <<EOF\nEOF\n",
            "tmp size without unit": "key 0\ntmp_size 8\nrun <<EOF\nEOF\n",
            "medium at a relative path": "key 0\nmedium 16 usb\nrun <<EOF\nEOF\n",
            "unknown bad-block answer": "key 0\nbadblock_query never\nrun <<EOF\nEOF\n",
            "protected links neither on nor off": "key 0\nprotected_links 0\nrun <<EOF\nEOF\n",
            "rates without a block": "key 0\nrun <<EOF\nEOF\nexpect rates 1 2\n",
            "reboot gaps without seconds": "key 0\nrun <<EOF\nEOF\nexpect reboot_gaps\n",
            "reboot gaps not in seconds": "key 0\nrun <<EOF\nEOF\nexpect reboot_gaps 6 2s\n",
            "power cut of an unknown kind": "key 0\npowercut mtd4 read 1\nrun <<EOF\nEOF\n",
            "power cut of the whole chip": "key 0\npowercut mtd0 write 1\nrun <<EOF\nEOF\n",
            "power cut at request 0": "key 0\npowercut mtd4 erase 0\nrun <<EOF\nEOF\n",
            "power cut of a partition the board lacks": "key 0 4\npowercut mtd6 write 1\nrun <<EOF\nEOF\n",
            "second start without a cut": "key 0\nrun <<EOF\nEOF\nrestart <<EOF\nEOF\n",
        }
        for name, text in rows.items():
            with self.subTest(name):
                with self.assertRaises(ScenarioError):
                    s = scenario(text)
                    guest.fault_args(s)

    def test_a_scenario_needs_an_expectation_and_expects_success_by_default(self):
        with self.assertRaises(ScenarioError):
            scenario("key 0\nrun <<EOF\nEOF\n", expect="")
        self.assertIn(Status(0), scenario("key 0\nrun <<EOF\nEOF\n").expects)
        named = scenario("key 0\nrun <<EOF\nEOF\nexpect status 3\n").expects
        self.assertEqual([e for e in named if isinstance(e, Status)], [Status(3)])

    def test_device_directives(self):
        s = scenario("key 7\ntty on\nanswer 'confirm (y/n):' 'yx\\b\\r'\n"
                     "answer '\\e[' '\\e[A\\x7f' 5\ntmp_size 8m\nmedium 64\n"
                     "badblock_query unsupported\nprotected_links off\nrun <<EOF\nEOF\n"
                     "expect reboot_gaps 6 2 0.5\nexpect rates <<EOF\n0\n101\nEOF\n")
        self.assertEqual(s.answers, [(b"confirm (y/n):", b"yx\b\r", 30),
                                     (b"\x1b[", b"\x1b[A\x7f", 5)])
        self.assertEqual((s.tmp_size, s.medium, s.bbquery), ("8m", (64, "/mnt/usb"), "unsupported"))
        self.assertEqual(s.expects[:2], [RebootGaps((6.0, 2.0, 0.5)), Rates("0\n101\n")])
        self.assertEqual(scenario("key 0\nmedium 16 /media/sd\nrun <<EOF\nEOF\n").medium, (16, "/media/sd"))
        with tempfile.TemporaryDirectory() as d:
            guest.prepare(s, os.path.join(d, "s"))
            with open(os.path.join(d, "s", "answers")) as f:
                self.assertEqual(f.read(), f"30 {b'confirm (y/n):'.hex()} 7978080d\n5 1b5b 1b5b417f\n")
            with open(os.path.join(d, "s", "conf.sh")) as f:
                conf = f.read()
            for line in ("LAB_TMP_SIZE=8m", "LAB_MEDIUM_SIZE=64", "LAB_MEDIUM_AT=/mnt/usb",
                         "LAB_BBQUERY=unsupported", "LAB_PROTECT=0", "LAB_FLASH=nand"):
                self.assertIn(line + "\n", conf)
            self.assertIn("custom 120848384 1048576", conf)

    def test_power_cut_and_second_start(self):
        rows = [
            ("powercut mtd4 write 5\n", "LAB_POWERCUT='mtd4 write 5'"),
            ("powercut mtd5 at 0x30800\n", "LAB_POWERCUT='mtd5 at 198656'"),
            ("powercut mtd3 erase 2\nrestart <<EOF\necho again\nEOF\n", "LAB_POWERCUT='mtd3 erase 2'"),
            ("", "LAB_POWERCUT=''"),
        ]
        for text, want in rows:
            with self.subTest(text), tempfile.TemporaryDirectory() as d:
                s = scenario("key 0\n" + text + "run <<EOF\nEOF\n")
                guest.prepare(s, os.path.join(d, "s"))
                with open(os.path.join(d, "s", "conf.sh")) as f:
                    self.assertIn(want + "\n", f.read())
                restart = os.path.join(d, "s", "files", "lab", "restart.sh")
                self.assertEqual(os.path.exists(os.path.join(d, "s", "restart")), "restart" in text)
                if "restart" in text:
                    with open(restart) as f:
                        self.assertEqual(f.read(), "echo again\n")
                else:
                    self.assertFalse(os.path.exists(restart))

    def test_faults_count_inside_partitions(self):
        rows = [
            ("key 0\nbadblocks mtd5:3 7\n", "badblocks=147,7"),
            ("key 0\nweakblocks mtd4:2:1\n", "weakblocks=82:1"),
            ("key 0\nweakpages mtd5:64:0\n", "weakpages=9280:0"),
            ("key 0\ngravepages mtd0:5:2\n", "gravepages=5:2"),
            ("key 3\nweakblocks mtd4:1:1\n", "nor_weakblocks=40:1"),
            ("key 3\nweakpages mtd4:2:1\n", "nor_weakpages=41:1"),
        ]
        for text, want in rows:
            with self.subTest(text):
                self.assertEqual(guest.fault_args(scenario(text + "run <<EOF\nEOF\n")), want)
        both = scenario("key 3 4\nweakblocks mtd4:1:1\nrun <<EOF\nEOF\n")
        self.assertEqual(both.keys, [3, 4])
        both.key = 4
        self.assertEqual(guest.fault_args(both), "nor_weakblocks=12:1")
        with self.assertRaises(ScenarioError):
            guest.fault_args(scenario("key 0\nbadblocks mtd8:0\nrun <<EOF\nEOF\n"))


class ArmLabTest(unittest.TestCase):
    def test_the_arm_guest_gets_the_device_of_the_x86_lab(self):
        # The platform module cuts the board's partitions in both labs, so a
        # fault place and every device setting translate alike.
        text = "key 0\nbadblocks mtd1:1 mtd6:0\nweakpages mtd4:3\nboard_type NVR-X\nrun <<EOF\nEOF\n"
        confs = []
        for arm in (False, True):
            s = scenario(text, "flashtools")
            s.arm = arm
            with tempfile.TemporaryDirectory() as d:
                guest.prepare(s, os.path.join(d, "s"))
                with open(os.path.join(d, "s", "conf.sh"), encoding="utf-8") as f:
                    confs.append(f.read().replace(s.full_name, "NAME"))
        self.assertEqual(confs[0], confs[1])
        self.assertIn("LAB_CHIP_ARGS='id_bytes=0x20,0xf1,0x00,0x1d badblocks=1,984 weakpages=5123'", confs[1])

    def test_the_arm_lab_runs_the_chosen_scenarios(self):
        rows = [
            ("flashtools", "x", "key 0\n", None),
            ("flashtools", "x", "key 0\nboard_type NVR-X\nbadblock_query error\n", None),
            ("flashtools", "x", "key 3\n", None),
            ("integrity", "nor-kernel-at-zero", "key 3\n", None),
            ("integrity", "web-fails-nor", "key 3\n", "x86 lab only"),
            ("update", "full-local", "key 0 3\n", None),
            ("update", "wait", "key 0\n", "x86 lab only"),
            ("flashwriter", "x", "key 0\n", "x86 lab only"),
            ("arm-update", "x", "key 0\n", None),
        ]
        for group, name, text, want in rows:
            with self.subTest(group + "/" + name + ": " + text):
                s = scenario(text + "run <<EOF\nEOF\n", group)
                s.name = name
                reason = arm_skip_reason(s)
                if want is None:
                    self.assertIsNone(reason)
                else:
                    self.assertIn(want, reason)
        self.assertIn("ARM lab only", x86_skip_reason(scenario("key 0\nrun <<EOF\nEOF\n", "arm-update")))
        self.assertIsNone(x86_skip_reason(scenario("key 0\nrun <<EOF\nEOF\n", "update")))


class BootTest(unittest.TestCase):
    def test_lab_conf_names_the_servers_that_the_scripts_call_for(self):
        rows = [
            (["echo no server\n"], ""),
            (["serve_https a b\n"], "https"),
            (['serve_http $opts\n', "serve_tftp --refuse 2 && serve_ftp u p\n"], "ftp http tftp"),
            (["serve_ftp u p\nserve_ftp v q\n", "my_serve_http\nserve_httpd\n"], "ftp"),
        ]
        conf = {"modules": "/m", "labplat": "", "labtool": "/t"}
        for scripts, want in rows:
            with self.subTest(scripts):
                boot = [scenario(f"key 0\nrun <<EOF\n{text}EOF\n") for text in scripts]
                with tempfile.TemporaryDirectory() as d:
                    guest.prepare_group(conf, d, boot, "/b/update", False)
                    with open(os.path.join(d, "lab.conf"), encoding="utf-8") as f:
                        lines = f.read().splitlines()
                self.assertIn("servers=" + (f"'{want}'" if " " in want or not want else want), lines)
                self.assertIn(f"servers_dir={os.path.join(LAB_DIR, 'servers')}", lines)
                # Without a built mtdram (the x86 lab) the kernel's own.
                self.assertIn("mtdram=/m/drivers/mtd/devices/mtdram.ko", lines)
        # The ARM guest cannot run them: lib.sh serves with ARM programs there.
        with tempfile.TemporaryDirectory() as d:
            guest.prepare_group(dict(conf, arch="arm"), d, boot, "/b/update", False)
            with open(os.path.join(d, "lab.conf"), encoding="utf-8") as f:
                self.assertIn("servers=''", f.read().splitlines())


    def test_host_files_come_in_through_the_run_folder(self):
        # The device's root has its own /tmp and /var: a host file from there
        # reaches it only as a copy among the scenario's files.
        data = bytes(range(256)) * 3 + b"\0\xff"
        with tempfile.TemporaryDirectory(dir="/tmp") as d:
            write(d, "in/pkg.bin", data)
            write(d, "t.scn", f"key 0\nbring in/pkg.bin /tmp/pkg/Program.bin\nbring {d}/in/pkg.bin /lab/x 755\n"
                  "bring in/pkg.bin /lab/y\nfile /lab/y <<EOF\ntext\nEOF\nrun <<EOF\nEOF\nexpect status 0\n")
            s = Scenario(os.path.join(d, "t.scn"), "t")
            guest.prepare(s, os.path.join(d, "s"))
            files = os.path.join(d, "s", "files")
            for path, mode in (("tmp/pkg/Program.bin", 0o644), ("lab/x", 0o755)):
                with open(os.path.join(files, path), "rb") as f:
                    self.assertEqual(f.read(), data, path)
                self.assertEqual(os.stat(os.path.join(files, path)).st_mode & 0o777, mode, path)
            with open(os.path.join(files, "lab/y")) as f:
                self.assertEqual(f.read(), "text\n")
            missing = scenario(f"key 0\nbring {d}/none /tmp/p\nrun <<EOF\nEOF\n")
            with self.assertRaises(ScenarioError):
                guest.prepare(missing, os.path.join(d, "s2"))
        with self.assertRaises(ScenarioError):
            scenario("key 0\nbring a\nrun <<EOF\nEOF\n")

    def test_guest_takes_the_folders_of_a_boot_in_the_run_order(self):
        # The guest's driver runs "s/*/" in the order of the names and the
        # host times the scenarios in the run's order: past a hundred
        # scenarios in one boot the two must still agree.
        names = [os.path.basename(guest.scenario_dir("/r", i)) for i in range(150)]
        self.assertEqual(sorted(names), names)
        with self.assertRaises(ScenarioError):
            guest.scenario_dir("/r", 1000)


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = self.tmp.name
        write(self.out, "done", "")
        write(self.out, "status", "0\n")

    def tearDown(self):
        self.tmp.cleanup()

    def failures(self, expects):
        s = scenario("key 0\nrun <<EOF\nEOF\n" + expects, expect="")
        return checks.check(s, self.out)

    def test_status_streams_reboots_and_calls(self):
        write(self.out, "status", "3\n")
        write(self.out, "stdout", "one\ntwo\n")
        write(self.out, "reboots", "1 5.0 10\n2 7.0 10\n")
        write(self.out, "rmc", "r")
        write(self.out, "calls/nandwrite", "-p /dev/mtd4 -g 0 -l 1 -m /f\n")
        write(self.out, "calls/nandwrite.exit", "0\n")
        passing = ("expect status 3\nexpect stdout <<EOF\none\ntwo\nEOF\nexpect stdout has two\n"
                   "expect stdout lacks three\nexpect reboots 2\nexpect rmc r\n"
                   "expect call nandwrite -p /dev/mtd4 -g 0 -l 1 -m /f\n"
                   "expect exits nandwrite <<EOF\n0\nEOF\nexpect calls loadtools <<EOF\nEOF\n")
        self.assertEqual(self.failures(passing), [])
        failing = ("expect status 0\nexpect stdout <<EOF\none\nEOF\nexpect stdout has three\n"
                   "expect stdout lacks two\nexpect reboots 0\nexpect rmc \"\"\n"
                   "expect call nandwrite -o /dev/mtd4\nexpect exits nandwrite <<EOF\n1\nEOF\n"
                   "expect calls nandwrite <<EOF\nEOF\n")
        self.assertEqual(len(self.failures(failing)), 9)

    def test_kernel_log(self):
        write(self.out, "dmesg", "[ 1.0] nand: bad block at 0x20000\n")
        self.assertEqual(self.failures("expect dmesg has 'bad block'\nexpect dmesg lacks Oops\n"), [])
        self.assertEqual(len(self.failures("expect dmesg lacks 'bad block'\nexpect dmesg has Oops\n")), 2)

    def test_files(self):
        write(self.out, "files/f0", "kept\n")
        write(self.out, "files/f1.missing", "")
        self.assertEqual(self.failures("expect file /a <<EOF\nkept\nEOF\nexpect nofile /b\n"), [])
        self.assertEqual(len(self.failures("expect file /a has lost\nexpect file /b has x\n")), 2)

    def test_flash_regions(self):
        data = bytes(range(256)) * 16
        write(self.out, "flash0.bin", data)
        write(self.out, "ref0.bin", data)
        write(self.out, "flash1.bin", b"\xff" * 100)
        write(self.out, "flash2.bin", checks.pattern_bytes(4096, 300))
        expects = ("expect flash /dev/mtd4 0 4096 file /tmp/x\n"
                   "expect flash /dev/mtd4 8192 100 byte 0xff\n"
                   "expect flash /dev/mtd4 4096 300 pattern\n")
        self.assertEqual(self.failures(expects), [])

        write(self.out, "ref0.bin", data[:100] + b"\x00" + data[101:])
        write(self.out, "flash1.bin", b"\xff" * 99 + b"\x00")
        write(self.out, "flash2.bin", checks.pattern_bytes(4097, 300))
        got = self.failures(expects)
        self.assertEqual(len(got), 3)
        self.assertIn("the first at 0x64", got[0][0])
        self.assertIn("the first at 0x2063", got[1][0])

    def test_pattern_is_the_documented_formula(self):
        for offset, length in [(0, 300), (0xFFF0, 40), (0x1FFFF, 2), (0x1234567, 0x20010)]:
            with self.subTest(offset=offset):
                want = bytes(((o ^ (o >> 8) ^ (o >> 16) ^ 0xA5) & 0xFF)
                             for o in range(offset, offset + length))
                self.assertEqual(checks.pattern_bytes(offset, length), want)

    def test_first_difference_counts_across_chunks(self):
        want = bytes(0x30000)
        data = bytearray(want)
        data[0x10005] = 1
        data[0x2FFFF] = 1
        self.assertEqual(checks.first_difference(bytes(data), want), (0x10005, 2))
        self.assertEqual(checks.first_difference(want, want), (None, 0))

    def test_progress_record(self):
        write(self.out, "rates", "0\n60\n101\n")
        self.assertEqual(self.failures("expect rates <<EOF\n0\n60\n101\nEOF\n"), [])
        self.assertEqual(len(self.failures("expect rates <<EOF\n0\n101\nEOF\n")), 1)
        os.unlink(os.path.join(self.out, "rates"))
        self.assertIn("not watched", self.failures("expect rates <<EOF\nEOF\n")[0][0])

    def test_reboot_gaps(self):
        write(self.out, "start", "10.000\n")
        rows = [
            ("the delays of the reboot sequence", "1 16.5 9\n2 18.6 9\n3 19.7 9\n", 0),
            ("a late first request still passes", "1 40.0 9\n2 42.1 9\n3 43.1 9\n", 0),
            ("first request too early", "1 15.0 9\n2 17.1 9\n3 18.1 9\n", 1),
            ("second gap too short", "1 16.5 9\n2 17.5 9\n3 18.5 9\n", 1),
            ("third gap too long", "1 16.5 9\n2 18.5 9\n3 23.0 9\n", 1),
            ("one request missing", "1 16.5 9\n2 18.5 9\n", 1),
        ]
        for name, reboots, bad in rows:
            with self.subTest(name):
                write(self.out, "reboots", reboots)
                self.assertEqual(len(self.failures("expect reboot_gaps 6 2 1\n")), bad)

    def test_missed_answer_fails(self):
        write(self.out, "typed", "sent 0\nmissed 1\n")
        s = scenario("key 0\ntty on\nanswer a b\nanswer 'confirm:' y 4\nrun <<EOF\nEOF\n",
                     expect="expect status 0\n")
        got = checks.check(s, self.out)
        self.assertEqual(len(got), 1)
        self.assertIn("answer 2: 'confirm:' did not appear within 4 s", got[0][0])
        write(self.out, "typed", "sent 0\nsent 1\n")
        self.assertEqual(checks.check(s, self.out), [])

    def test_default_status_check(self):
        write(self.out, "status", "3\n")
        got = self.failures("expect stdout <<EOF\nEOF\n")
        self.assertEqual(got, [["expect status 0: got 3"]])

    def test_unfinished_and_failed_set_up(self):
        os.unlink(os.path.join(self.out, "done"))
        self.assertEqual(len(self.failures("expect status 0\n")), 1)
        write(self.out, "done", "")
        write(self.out, "error", "setup\n")
        self.assertIn("set-up failed", self.failures("expect status 0\n")[0][0])


if __name__ == "__main__":
    unittest.main()

"""The device lab's runner; lab/run is its command.

syntax    the words of a scenario file: numbers, terminal escapes, errors
boards    the lab's boards: flash chip and partitions per board key
expect    the expectations of a scenario as records, and their parser
scenario  a scenario file as a record; finding scenarios; the ARM lab's limits
guest     a scenario as the files that the guest's driver reads
qemu      the guest's boot, its watch and its console
checks    the expectations against what the guest brought back
main      the command: scenarios in, PASS and FAIL lines out
"""

import os

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

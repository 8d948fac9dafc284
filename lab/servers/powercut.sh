# shellcheck shell=sh
# Whole updates with a power cut, for the scenario scripts and the map
# (lab/powercut-map):
#   . "$LAB_BUILD/lab-servers/powercut.sh"
# cut_package makes the sub-images (a legacy uImage kernel of 300000 data
# bytes, program 700001 and web 200000 bytes, the same bytes on every run)
# and the full package B3102 of them on the medium at /mnt/usb, which keeps
# them over the power cut; cut_update runs "update -local /mnt/usb all" as
# an operator does, with the short reboot sequence; cut_state LABEL prints
# flashstate.py's report of the kernel, program and web partitions (with
# OLD_KERNEL, the image that the kernel partition held before the update)
# and of the version record.

# shellcheck source=/dev/null  # the build folder's copy of fullpkg.sh
. "$LAB_BUILD/lab-servers/fullpkg.sh"

CUT_IMG=/mnt/usb/img

cut_bytes() {  # SIZE SEED OUT
    python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(sys.argv[2]).randbytes(int(sys.argv[1])))' \
        "$1" "$2" >"$3"
}

cut_package() {
    mkdir -p "$CUT_IMG" /tmp/img &&
        python3 "$LAB_BUILD/lab-servers/mkuimage.py" "$CUT_IMG/kernel" 300000 new &&
        cut_bytes 700001 program "$CUT_IMG/program" &&
        cut_bytes 200000 web "$CUT_IMG/web" &&
        cp "$CUT_IMG/kernel" "$CUT_IMG/program" "$CUT_IMG/web" /tmp/img/ &&
        full_package /mnt/usb/Program.bin B3102 &&
        sync
}

cut_update() {
    LD_PRELOAD=$LAB_BUILD/libupdate_quickreboot.so PATH=/lab:$PATH update -local /mnt/usb all
}

cut_state() {
    python3 "$LAB_BUILD/lab-servers/flashstate.py" "$1" --boot mtd4 \
        --record /var/runtime/log/update_record.log \
        "mtd4=$CUT_IMG/kernel${OLD_KERNEL:+,$OLD_KERNEL}" "mtd5=$CUT_IMG/program" "mtd6=$CUT_IMG/web" \
        mtd1 mtd2
}

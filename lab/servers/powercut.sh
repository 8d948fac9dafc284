# shellcheck shell=sh
# Whole updates with a power cut, for the scenario scripts and the map
# (lab/powercut-map):
#   . "$LAB_BUILD/lab-servers/powercut.sh"
# cut_package makes the sub-images (a legacy uImage kernel of 300000 data
# bytes, program 700001 and web 200000 bytes, a boot loader of 200000 bytes
# and a configuration image of 4096; on a board with slave partitions, keys
# 3 and 7, a slave boot loader of 100000 bytes, a slave uImage kernel of
# 300000 data bytes and a slave program of 700001; the same bytes on every
# run) and the full package B3102 of them on the medium at /mnt/usb, which
# keeps them over the power cut.
# cut_update runs "update -local /mnt/usb $CUT_TYPES $CUT_FORCE" as an
# operator does, with the short reboot sequence; CUT_TYPES is "all uboot
# config" unless set (the passes "All.bin", "Uboot.bin" and "Config.bin").
# cut_version [STATE] lays /.version as the device's start finds it (STATE: a
# file with cut_state's report of this start, so that the flash is not read
# twice): on a recorder
# it comes from the program partition, so the new version when that holds
# the new program whole, the old one (the scenario's) when it holds the old
# program, and none when it is erased or partly written (no file system to
# read it from; CUT_PARTLY_VERSION=old or new lays that one instead).
# cut_state LABEL [--brief] prints flashstate.py's report of every partition
# that the update writes (with OLD_KERNEL, the image that the kernel
# partitions held before the update), of the configuration partition and of
# the version record.
# cut_recover runs the same update again and prints "second status N"; when
# that run fails and CUT_RETRY is "always", or the flash does not hold the
# update whole, it runs it once more with -force and prints "forced status
# N"; then cut_state's brief report "again".

# shellcheck source=/dev/null  # the build folder's copy of fullpkg.sh
. "$LAB_BUILD/lab-servers/fullpkg.sh"

CUT_IMG=/mnt/usb/img
CUT_TYPES=${CUT_TYPES:-all uboot config}

cut_bytes() {  # SIZE SEED OUT
    python3 -c 'import random, sys; sys.stdout.buffer.write(random.Random(sys.argv[2]).randbytes(int(sys.argv[1])))' \
        "$1" "$2" >"$3"
}

# The board's slave partitions, and where the extra sub-images go on NOR.
cut_slaves() {
    case $LAB_KEY in 3 | 7) return 0 ;; esac
    return 1
}

cut_package() {
    case $LAB_KEY in
    3) ou=@0x0 oc=@0xa0000 osu=@0x16e0000 osk=@0x1700000 osp=@0x1a00000 ;;
    *) ou='' oc='' osu='' osk='' osp='' ;;
    esac
    set -- --slot "0=$CUT_IMG/uboot$ou" --slot "2=$CUT_IMG/config$oc"
    if cut_slaves; then
        set -- "$@" --slot "11=$CUT_IMG/suboot$osu" --slot "12=$CUT_IMG/skernel$osk" \
            --slot "13=$CUT_IMG/sprogram$osp"
    fi
    mkdir -p "$CUT_IMG" /tmp/img &&
        python3 "$LAB_BUILD/lab-servers/mkuimage.py" "$CUT_IMG/kernel" 300000 new &&
        cut_bytes 700001 program "$CUT_IMG/program" &&
        cut_bytes 200000 web "$CUT_IMG/web" &&
        cut_bytes 200000 uboot "$CUT_IMG/uboot" &&
        cut_bytes 4096 config "$CUT_IMG/config" &&
        { ! cut_slaves || {
            cut_bytes 100000 suboot "$CUT_IMG/suboot" &&
                python3 "$LAB_BUILD/lab-servers/mkuimage.py" "$CUT_IMG/skernel" 300000 snew "slave lab kernel" &&
                cut_bytes 700001 sprogram "$CUT_IMG/sprogram"
        }; } &&
        cp "$CUT_IMG/kernel" "$CUT_IMG/program" "$CUT_IMG/web" /tmp/img/ &&
        full_package /mnt/usb/Program.bin B3102 "$LAB_BOARD_TYPE" "$@" &&
        sync
}

cut_update() {
    # shellcheck disable=SC2086  # the type words and the option, one word each
    LD_PRELOAD=$LAB_BUILD/libupdate_quickreboot.so PATH=/lab:$PATH update -local /mnt/usb $CUT_TYPES $CUT_FORCE
}

cut_version() {  # [STATE]: cut_state's report of this start, read again if missing
    if [ -n "${1:-}" ]; then
        state=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    w = line.split()
    if w[:1] == ["STATE"]:
        print(json.loads(line.split(" ", 2)[2])["parts"]["mtd5"]["state"])
    elif w[1:2] == ["mtd5"]:
        print(w[2])' "$1")
    else
        state=$(python3 "$LAB_BUILD/lab-servers/flashstate.py" version --brief "mtd5=$CUT_IMG/program" |
            sed -n 's/^version mtd5 //p')
    fi
    case $state in
    new) printf 'PUB:B3102\nINN:B3102.00\nBUILD:2026-12-01 08:00:00\n' >/.version ;;
    old) ;;
    *)
        case ${CUT_PARTLY_VERSION:-none} in
        new) printf 'PUB:B3102\nINN:B3102.00\nBUILD:2026-12-01 08:00:00\n' >/.version ;;
        old) ;;
        *) rm -f /.version ;;
        esac
        ;;
    esac
    echo "VERSION $(grep '^PUB:' /.version 2>/dev/null || echo none)"
}

cut_state() {
    # The boot loaders only when the update writes them, so that "whole"
    # means what the update writes.
    case " $CUT_TYPES " in
    *" uboot "*) loader=mtd1 sloader=mtd9 ;;
    *) loader='' sloader='' ;;
    esac
    set -- "$@" --boot "${loader:+$loader:}mtd4" --record /var/runtime/log/update_record.log \
        ${loader:+"mtd1=$CUT_IMG/uboot"} "mtd4=$CUT_IMG/kernel${OLD_KERNEL:+,$OLD_KERNEL}" \
        "mtd5=$CUT_IMG/program" "mtd6=$CUT_IMG/web"
    if cut_slaves; then
        set -- "$@" --slave-boot "${sloader:+$sloader:}mtd10" ${sloader:+"mtd9=$CUT_IMG/suboot"} \
            "mtd10=$CUT_IMG/skernel${OLD_KERNEL:+,$OLD_KERNEL}" "mtd11=$CUT_IMG/sprogram"
    fi
    python3 "$LAB_BUILD/lab-servers/flashstate.py" "$@" mtd2 mtd3
}

cut_recover() {
    cut_update >/tmp/second.out 2>&1
    s=$?
    echo "second status $s"
    grep -i 'fail\|refus\|error\|success\|running\|newer' /tmp/second.out | sed 's/^/second: /'
    cut_state again --brief >/tmp/again
    if [ "$s" -ne 0 ] && { [ "${CUT_RETRY:-}" = always ] || grep -q '^again whole false' /tmp/again; }; then
        CUT_FORCE=-force cut_update >/tmp/forced.out 2>&1
        s=$?
        echo "forced status $s"
        grep -i 'fail\|refus\|error\|success\|running\|newer' /tmp/forced.out | sed 's/^/forced: /'
        cut_state again --brief >/tmp/again
    fi
    cat /tmp/again
    return "$s"
}

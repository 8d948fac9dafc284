#!/bin/sh
# Lab driver inside the guest, started by init. Runs every scenario that the
# host prepared under /lab-io/s/, one after the other, each on a fresh device:
# flash chip loaded anew (or a NAND chip reset as a new load leaves it, see
# device_up), partitions cut anew, board entries written, a new overlay
# root with the device's files, idle "daemon" and "core" processes, JFFS2 on
# the configuration partition. Results go to /lab-io/s/<n>/out/.

IO=/lab-io
# modules=, labplat=, mtdram=, labtool=, update=, build=, servers_dir= (host paths),
# servers= (the test servers that the scenarios call for) and shell=.
# shellcheck source=/dev/null  # written by lab/run for each boot
. "$IO/lab.conf"
# The guest mounts its own /tmp and /run, so host paths are taken from the
# host root itself.
modules=/lab-host$modules mtdram=/lab-host$mtdram labtool=/lab-host$labtool
# Without the platform module (the ARM lab) the chip module cuts the
# partitions itself and the board has no /proc entries.
[ -n "$labplat" ] && labplat=/lab-host$labplat
[ -n "$update" ] && update=/lab-host$update
[ -n "$build" ] && build=/lab-host$build
# shellcheck disable=SC2154  # servers_dir= and servers= come from lab.conf
[ -n "$servers_dir" ] && servers_dir=/lab-host$servers_dir
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH LC_ALL=C

log() { echo "lab: $*" >/dev/console; }
step() { read -r up _ </proc/uptime; echo "lab: [$up] $*" >/dev/console; }

loadmod() {
    m=$1; shift
    # A module that the kernel has built in has no file.
    [ -f "$modules/$m.ko" ] || return 0
    grep -q "^$(basename "$m") " /proc/modules || insmod "$modules/$m.ko" "$@"
}

# The guest's own copy, so that each scenario's copies come from RAM.
cp "$labtool" /run/lab/labtool && labtool=/run/lab/labtool

for m in drivers/mtd/mtd lib/bch drivers/mtd/nand/nandcore drivers/mtd/nand/raw/nand \
         drivers/mtd/mtd_blkdevs drivers/mtd/mtdblock fs/jffs2/jffs2; do
    loadmod $m || log "cannot load $m"
done

collect_file() {  # guest path, output name
    [ -d "$OUT/files" ] || mkdir "$OUT/files"
    if [ -e "$R$1" ]; then cp "$R$1" "$OUT/files/$2"; else : >"$OUT/files/$2.missing"; fi
}
collect_any() {  # file or MTD device of the device, output name
    mkdir -p "$OUT/collect"
    case "$1" in
    /dev/mtd*) $labtool dump "$1" 0 $(($(cat "/sys/class/mtd/${1#/dev/}/size"))) "$OUT/collect/$2" ;;
    *) cp -a "$R$1" "$OUT/collect/$2" ;;
    esac 2>>"$OUT/collect.err"
}
collect_flash() {  # device, offset, length, output name
    $labtool dump "$1" "$2" "$3" "$OUT/$4" 2>>"$OUT/collect.err"
}
collect_slice() {  # guest file, offset, length, output name
    $labtool slice "$R$1" "$2" "$3" "$OUT/$4" 2>>"$OUT/collect.err"
}

# The chip is loaded anew for each scenario, except a NAND chip without
# faults whose arguments do not change: the tear-down before left it as a new
# load leaves it (chip_reset), and "chip" names its arguments. Any other chip
# module that is still loaded means the last tear-down failed, and the device
# would not be fresh.
chip=
device_up() {
    # The chip's and the platform module's arguments are lists of words.
    # shellcheck disable=SC2086
    if [ "$LAB_FLASH" = nand ] && [ "$chip" = "$LAB_CHIP_ARGS" ]; then
        :
    elif [ "$LAB_FLASH" = nand ]; then
        if [ -n "$chip" ]; then
            chip=
            $labtool rmmod nandsim || return 1
        fi
        $labtool insmod "$modules/drivers/mtd/nand/raw/nandsim.ko" $LAB_CHIP_ARGS || return 1
        chip_state && fresh_state=$state || return 1
    else
        $labtool insmod "$mtdram" $LAB_CHIP_ARGS || return 1
    fi
    # shellcheck disable=SC2086
    [ -z "$labplat" ] || $labtool insmod "$labplat" absent="$LAB_ABSENT" nor="$LAB_NOR" $LAB_PLAT_ARGS ||
        return 1
    echo "$LAB_PARTS" | while read -r name off size; do
        if [ -n "$name" ] && ! printf '%s %s %s\n' "$name" "$off" "$size" >/proc/lab/mtdparts; then
            log "cannot add partition $name"; exit 1
        fi
    done || return 1
    # Line by line with shell built-ins: the entries append what is written.
    for e in board_type uboot_rev nvram; do
        if [ -f "$S/proc/$e" ] && [ -n "$labplat" ]; then
            while IFS= read -r line; do printf '%s\n' "$line"; done <"$S/proc/$e" >/proc/lab/$e
        fi
    done
    echo "$LAB_FILLS" | while read -r dev what; do
        # An image that lab/run laid into the scenario's folder.
        case $what in fill/*) what=$S/$what ;; esac
        if [ -n "$dev" ] && ! $labtool fill "$dev" "$what"; then
            log "cannot fill $dev"; exit 1
        fi
    done || return 1
    return 0
}

# The counters of the chip that a new load starts afresh, as one line.
chip_state() {
    state=
    for f in ecc_failures corrected_bits bad_blocks bbt_blocks bitflip_threshold; do
        read -r v <"/sys/class/mtd/mtd0/$f" || return 1
        state="$state $f=$v"
    done
}

# Keeps a NAND chip loaded for the next scenario when it is as fresh as a new
# load: no fault of nandsim's (their counts live in the module), no bad-block
# query fault (labplat leaves its hook in the chip), the same counters as
# after its load, and then, in labtool reset, its partitions removed, no block
# marked bad and every block erased. Otherwise the chip is unloaded.
chip_reset() {
    # Without the platform module (the ARM lab) nandsim cuts the partitions
    # itself, and they go only with it.
    [ "$LAB_FLASH" = nand ] && [ -n "$labplat" ] && [ -z "$LAB_BBQUERY" ] || return 1
    case " $LAB_CHIP_ARGS" in *" badblocks="* | *" weakblocks="* | *" weakpages="* | *" gravepages="*) return 1 ;; esac
    chip_state && [ "$state" = "$fresh_state" ] || return 1
    $labtool reset /dev/mtd0 && $labtool rmmod labplat && chip=$LAB_CHIP_ARGS
}

device_down() {
    chip_reset && return 0
    chip=
    # The platform module last: on NOR it serves the chip's operations.
    $labtool rmmod nandsim mtdram labplat
}

root_up() {
    $labtool mkroot "$T" /lab-host "$LAB_JFFS2" "$LAB_DAEMONS" "${build:--}" "${update:--}" \
        "${LAB_TMP_SIZE:--}" || return 1
    $labtool copy -a "$S/files" "$R" || return 1
    if [ -n "$LAB_MEDIUM_SIZE" ]; then
        medium_up || return 1
    fi
    if [ -f "$S/remove" ]; then
        while read -r f; do rm -rf "$R$f"; done <"$S/remove"
    fi
    return 0
}

# A removable medium: an empty vfat image on a loop device, mounted in the
# device root where a USB stick would be.
medium_up() {
    for m in drivers/block/loop fs/fat/fat fs/fat/vfat fs/nls/nls_cp437 fs/nls/nls_ascii; do
        loadmod $m || { log "cannot load $m"; return 1; }
    done
    # The second start after a power cut finds the medium as it was.
    if [ ! -f /run/lab/medium.img ]; then
        truncate -s "${LAB_MEDIUM_SIZE}M" /run/lab/medium.img &&
            busybox mkdosfs /run/lab/medium.img >/dev/null || return 1
    fi
    mkdir -p "$R$LAB_MEDIUM_AT" &&
        mount -t vfat -o loop /run/lab/medium.img "$R$LAB_MEDIUM_AT"
}

# With "keep" the medium's image stays for the second start.
root_down() {
    $labtool rmroot "$T"
    if [ -n "$LAB_MEDIUM_SIZE" ]; then
        losetup -D
        [ "$1" = keep ] || rm -f /run/lab/medium.img
    fi
}

# Starts recording every value written to the progress file of the device.
rates_up() {
    wpid=$($labtool watch "$R/tmp/update_rate.log" "$OUT/rates")
}

rates_down() {
    [ -n "$wpid" ] || return 0
    $labtool stop "$wpid"
    wpid=
}

# The bad-block query fault, armed once the partitions are filled.
faults_up() {
    [ -z "$LAB_BBQUERY" ] || echo "$LAB_BBQUERY" >/proc/lab/badblock_query
}

# The power cut (powercut), armed just before the script. The platform
# module kills the processes of the device's root itself when one of them
# makes the request that hits the cut; the watch below kills them when a
# kernel thread (JFFS2's) made it.
cut_up() {
    cutpid=
    [ -n "$LAB_POWERCUT" ] || return 0
    if ! echo "$LAB_POWERCUT" >/proc/lab/powercut; then
        log "cannot arm the power cut $LAB_POWERCUT"
        return 1
    fi
    # It ends with "off" when the power comes back without a cut.
    ([ "$(cat /proc/lab/powercut_wait)" = cut ] && exec $labtool killroot "$R") &
    cutpid=$!
}

# The power comes back: the chip takes requests again. What the cut left is
# recorded first, with a probe that nothing reaches the chip while it is
# off.
cut_down() {
    [ -n "$LAB_POWERCUT" ] || return 0
    if [ -n "$1" ]; then
        : >"$1"
        if grep -q '^state cut' /proc/lab/powercut; then
            $labtool cutprobe "/dev/${LAB_POWERCUT%% *}" >>"$1" 2>&1
        fi
        cat /proc/lab/powercut >>"$1"
    fi
    echo off >/proc/lab/powercut
    if [ -n "$cutpid" ]; then
        wait "$cutpid"
        cutpid=
    fi
}

# The script of the scenario's current start in the device root, with its
# time limit; its exit status into OUT/status.
run_script() {
    script=$1
    step script
    read -r up _ </proc/uptime; echo "$up" >"$OUT/start"
    # With a terminal the script's standard input, output and error are
    # one pseudo-terminal, fed from the stdin file and read into stdout.
    cmd="exec /bin/sh $script"
    [ "$LAB_TTY" = 1 ] && cmd="exec script -qefc \"/bin/sh $script\" /dev/null"
    # Answers wait for texts on the terminal before they are typed.
    [ -f "$S/answers" ] && cp "$S/answers" "$R/lab/answers" &&
        cmd="exec /lab/bin/labtool pty /lab/answers /lab/typed /bin/sh $script"
    (cd "$R" && exec timeout -s KILL "$LAB_TIMEOUT" chroot "$R" \
        /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ LC_ALL=C TERM=dumb \
        LAB_BUILD=/lab/build LAB_KEY="$LAB_KEY" LAB_BOARD_TYPE="$LAB_BOARD_TYPE" /bin/sh -c "cd / && $cmd" \
        <"$S/stdin" >"$OUT/stdout" 2>"$OUT/stderr")
    echo $? >"$OUT/status"
    step collect
    # What the script left running ends with it, before its results are
    # read, so that they do not depend on timing.
    $labtool killroot "$R"
    $labtool settle
    rates_down
}

# The second start after a power cut: the first start's results go to
# OUT/first/, the device root and its processes go while the power is
# still off (nothing that they would write at the end reaches the chip),
# the power comes back, and a new root (new /tmp, /run, /var, daemons, the
# scenario's files laid anew, JFFS2 mounted again from the flash as the
# cut left it) runs the restart script. It finds the first start's status,
# stdout and stderr and the cut's report in /lab/first/.
second_start() {
    mkdir -p "$OUT/first"
    for f in status stdout stderr rates start; do
        [ ! -f "$OUT/$f" ] || mv "$OUT/$f" "$OUT/first/$f"
    done
    cp /run/lab/reboots "$OUT/first/reboots" && : >/run/lab/reboots
    cp /proc/lab/rmc "$OUT/first/rmc" && echo >/proc/lab/rmc
    root_down keep
    cut_down "$OUT/first/powercut"
    step restart
    root_up && mkdir -p "$R/lab/first" || return 1
    $labtool copy "$OUT/first/status" "$R/lab/first/status" "$OUT/first/stdout" "$R/lab/first/stdout" \
        "$OUT/first/stderr" "$R/lab/first/stderr" "$OUT/first/powercut" "$R/lab/first/powercut" ||
        return 1
    rates_up
}

# The kernel's protection of links, FIFOs and files in sticky folders
# (fs.protected_symlinks, _hardlinks, _fifos, _regular) as the scenario sets
# it with protected_links, and the boot's values again afterwards.
protect_up() {
    protect_saved=
    [ -n "$LAB_PROTECT" ] || return 0
    for f in protected_symlinks protected_hardlinks protected_fifos protected_regular; do
        if ! v=$(cat "$R/proc/sys/fs/$f" 2>&1) || ! echo "$LAB_PROTECT" >"$R/proc/sys/fs/$f"; then
            log "cannot set fs.$f: $v"
            return 1
        fi
        protect_saved="$protect_saved $f=$v"
    done
}

protect_down() {
    for kv in $protect_saved; do
        echo "${kv#*=}" >"$R/proc/sys/fs/${kv%%=*}"
    done
    protect_saved=
}

# The test servers of lab/servers that this boot's scenarios call for, started
# once, outside the scenario roots: each serves the scenario that
# /run/lab/current points at once its serve_* call asks for it (switch.py).
# /run/lab/srv/pids names them with their process ids for the scenarios.
servers_up() {
    mkdir -p /run/lab/srv
    : >/run/lab/srv/pids
    for name in $servers; do
        case $name in
        http) set -- httpserve.py --port 8080 ;;
        https) set -- httpserve.py --port 8443 --tls ;;
        tftp) set -- tftpserve.py ;;
        ftp) set -- ftpserve.py ;;
        *) log "no test server $name"; continue ;;
        esac
        prog=$1
        shift
        /usr/bin/python3 "$servers_dir/$prog" --name "$name" "$@" </dev/null \
            >"/run/lab/srv/$name.out" 2>&1 &
        echo "$name $!" >>/run/lab/srv/pids
    done
}

# Before the first script: the servers have started while the first device
# was set up.
servers_ready() {
    [ -n "$servers" ] && [ "$servers_started" != 1 ] || return 0
    servers_started=1
    while read -r name pid; do
        servers_wait "$name" "$pid" || log "test server $name did not start"
    done </run/lab/srv/pids
    step servers
}

# Waits (30 s) until the server's state file says that it serves no
# scenario; a server that is gone shows its output on the console.
servers_wait() {
    i=0
    while [ "$(cat "/run/lab/srv/$1.state" 2>/dev/null)" != off ]; do
        if [ $i -ge 1500 ] || ! kill -0 "$2" 2>/dev/null; then
            kill -0 "$2" 2>/dev/null || cat "/run/lab/srv/$1.out" >/dev/console
            return 1
        fi
        sleep 0.02
        i=$((i + 1))
    done
}

# The servers leave the scenario that ends: they close their ports and
# forget its options and counters.
servers_release() {
    [ "$servers_started" = 1 ] || return 0
    rm -f /run/lab/current
    while read -r name pid; do
        rm -f "/run/lab/srv/$name.state"
        kill -USR1 "$pid" 2>/dev/null
    done </run/lab/srv/pids
    while read -r name pid; do
        servers_wait "$name" "$pid" || log "test server $name did not leave $LAB_NAME"
    done </run/lab/srv/pids
}

servers_started=0
[ -z "$servers" ] || servers_up

# Each scenario's kernel log runs from the end of the last one's.
dmesg -c >/dev/null
for S in "$IO"/s/*/; do
    S=${S%/}
    n=${S##*/}
    OUT=$S/out
    T=/run/lab/$n
    R=$T/root
    # shellcheck source=/dev/null  # written by lab/run for each scenario
    . "$S/conf.sh"
    log "=== begin $n $LAB_NAME"
    : >/run/lab/reboots
    step device
    if device_up && step root && root_up && rates_up && faults_up && protect_up && cut_up; then
        if [ -n "$servers" ]; then
            servers_ready
            cp /run/lab/srv/pids "$R/lab/servers" && ln -sfn "$R" /run/lab/current
        fi
        run_script /lab/scenario.sh
        if [ -f "$S/restart" ]; then
            if second_start; then
                run_script /lab/restart.sh
            else
                log "second start failed"
                echo restart >"$OUT/error"
            fi
        fi
        cut_down
        # shellcheck disable=SC2154  # shell= comes from lab.conf
        if [ "$shell" = 1 ]; then
            log "$LAB_NAME: script ended with $(cat "$OUT/status"); a shell on the device, exit to go on"
            chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ LC_ALL=C TERM=vt100 \
                LAB_BUILD=/lab/build LAB_KEY="$LAB_KEY" LAB_BOARD_TYPE="$LAB_BOARD_TYPE" /bin/sh -c 'cd / && exec /bin/sh -i' \
                </dev/console >/dev/console 2>&1
        fi
        # One run for what every scenario brings back; what does not exist
        # (no answers typed, no stand-in run) is left out.
        $labtool copy "$R/lab/typed" "$OUT/typed" /proc/mtd "$OUT/proc_mtd" /proc/lab/rmc "$OUT/rmc" \
            /run/lab/reboots "$OUT/reboots" "$R/var/lab/calls" "$OUT/calls"
        # shellcheck source=/dev/null  # written by lab/run for each scenario
        . "$S/collect.sh"
    else
        log "device set-up failed"
        echo setup >"$OUT/error"
    fi
    step teardown
    cut_down
    protect_down
    servers_release
    rates_down
    root_down
    device_down
    dmesg -c >"$OUT/dmesg"
    log "=== end $n"
    : >"$OUT/done"
done
sync

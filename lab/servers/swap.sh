# shellcheck shell=sh
# Packages whose bytes change under their name while an update runs, for the
# scenarios of the group verified:
#   . "$LAB_BUILD/lab-servers/swap.sh"
# (after fullpkg.sh, whose board_images 200000 100001 50000 makes images small
# enough for several updates in one scenario). slot_offset FILE SLOT prints where a slot's bytes start in package
# FILE. keep_crc_copy FROM TO OFFSET BYTES makes TO a copy of FROM with the
# bytes of file BYTES written at OFFSET and the four bytes after them chosen
# by labtool crcforce so that the payload CRC is still the head's crcSum: a
# CRC pass cannot tell TO from FROM. updater_script NAME OUT writes the script
# of a package's own updater that notes each of its runs in /tmp/ran as "NAME
# ARGS" and ends with status 0; it ends in a comment whose last four bytes
# (before the line end) keep_crc_copy may take, and two scripts of names of
# one length have one length. When it runs as "update -local DIR ...", it
# also notes whether DIR/Program.bin is the signed package /tmp/signed.bin
# ("NAME given the signed package", or "... another package").
# trust_maker makes the maker's key pair (/tmp/maker.key, /tmp/maker.pem) and
# lays the public key in the device's trust folder; sign_package FILE signs
# package FILE with that key.
# flash_state DEV LENGTH NAME=FILE... prints the NAME of the first FILE whose
# first LENGTH bytes the start of DEV holds, or "other".
# at_line LOG OUT CUE DELAY ACTION FROM TO starts, in the background, a
# watcher that waits until file OUT holds the text CUE, then DELAY seconds,
# then does ACTION: "copy" writes the bytes of FROM over TO from its start
# without truncating it (as dd conv=notrunc does: the name keeps its file, and
# a reader that opened it before reads the new bytes), "rename" renames FROM
# to TO. It notes "watching", then "ACTION done" (or "no cue" after 60 s) in
# LOG. at_line returns once it watches, its process id in at_pid; with
# AT_LINE_AS=nobody it runs as the unprivileged user. at_line_end PID LOG
# gives the watcher a second to finish (the cue is there once the update
# has ended), stops it and prints what LOG holds after "watching".

slot_offset() {
    # the FileOffset field of the slot's descriptor
    od -An -tu4 -j $((2052 + 144 * $2 + 132)) -N 4 "$1" | tr -d ' '
}

keep_crc_copy() {
    from=$1 to=$2 at=$3 bytes=$4
    crc=$("$LAB_BUILD/pkgtool" inspect "$from" | sed -n 's/^crc: announced \(0x[0-9A-Fa-f]*\),.*/\1/p')
    mkdir -p "$(dirname "$to")" && cp "$from" "$to" || return 1
    dd if="$bytes" of="$to" bs=4096 seek="$at" oflag=seek_bytes conv=notrunc 2>/dev/null || return 1
    /lab/bin/labtool crcforce "$to" $((at + $(wc -c <"$bytes"))) "$crc" || return 1
    if cmp -s "$from" "$to"; then
        echo "keep_crc_copy: $to does not differ from $from" >&2
        return 1
    fi
}

updater_script() {
    mkdir -p "$(dirname "$2")"
    cat >"$2" <<END
#!/bin/sh
echo "$1 \$*" >>/tmp/ran
if [ "\$1" = update ]; then
    if cmp -s "\$3/Program.bin" /tmp/signed.bin; then
        echo "$1 given the signed package" >>/tmp/ran
    else
        echo "$1 given another package" >>/tmp/ran
    fi
fi
exit 0
# four bytes here keep the package's CRC: ....
END
    chmod 755 "$2"
}

trust_maker() {
    "$LAB_BUILD/pkgtool" keygen /tmp/maker.key /tmp/maker.pem >/dev/null &&
        mkdir -p /etc/update/trusted && chmod 755 /etc/update/trusted &&
        cp /tmp/maker.pem /etc/update/trusted/maker.pem &&
        chmod 644 /etc/update/trusted/maker.pem
}

sign_package() { "$LAB_BUILD/pkgtool" sign "$1" --key /tmp/maker.key >/dev/null; }

flash_state() {
    dev=$1 len=$2
    shift 2
    /lab/bin/labtool dump "$dev" 0 "$len" /tmp/flash-state >/dev/null || {
        echo unreadable
        return
    }
    for known in "$@"; do
        if cmp -s -n "$len" /tmp/flash-state "${known#*=}"; then
            echo "${known%%=*}"
            return
        fi
    done
    echo other
}

LAB_AT_LINE='
import os, sys, time
log, out, cue, delay, action, src, dst = sys.argv[1:8]
data = open(src, "rb").read() if action == "copy" else b""
print("watching", flush=True)
end = time.monotonic() + 60
while True:
    try:
        with open(out, "rb") as f:
            if cue.encode() in f.read():
                break
    except OSError:
        pass
    if time.monotonic() > end:
        print("no cue", flush=True)
        sys.exit(1)
    time.sleep(0.001)
time.sleep(float(delay))
if action == "copy":
    fd = os.open(dst, os.O_WRONLY)
    os.pwrite(fd, data, 0)
    os.close(fd)
else:
    os.rename(src, dst)
print(action + " done", flush=True)
'

at_line() {
    log=$1
    : >"$log" || return 1
    if [ "${AT_LINE_AS:-}" = nobody ]; then
        /lab/bin/labtool nobody python3 -c "$LAB_AT_LINE" "$@" >>"$log" 2>&1 &
    else
        python3 -c "$LAB_AT_LINE" "$@" >>"$log" 2>&1 &
    fi
    # shellcheck disable=SC2034  # read by the scenario scripts
    at_pid=$!
    i=0
    while ! grep -q watching "$log" && [ $i -lt 1500 ]; do
        sleep 0.02
        i=$((i + 1))
    done
    grep -q watching "$log"
}

at_line_end() {
    i=0
    while kill -0 "$1" 2>/dev/null && [ $i -lt 50 ]; do
        sleep 0.02
        i=$((i + 1))
    done
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    grep -v '^watching$' "$2"
}

# shellcheck shell=sh
# Another local user in /tmp, for the hostile-tmp scenarios:
#   . "$LAB_BUILD/lab-servers/hostile.sh"
# genuine_package OUT [pkgtool options] makes a full package of random images
# (/tmp/img: kernel, program, web, logo, res) with a customization archive
# whose members lie inside and outside oem; evil_package OUT makes the other
# user's package: valid, for this board, newer, its kernel all "E", a script
# in the updater slot that leaves /var/runtime/evil-ran. as_nobody runs a
# command as that user; plant KIND NAME... lays, as that user, a link to
# /var/runtime/victim-NAME (a root file on the configuration partition that
# holds "precious NAME"), a FIFO or a file of their own (mode 666, "EVIL") at
# each /tmp/NAME; victims_intact prints the victims that changed and
# "victims intact".

# The names in /tmp that the updater writes or reads during an update.
# shellcheck disable=SC2034  # read by the scenario scripts
HOSTILE_NAMES="download_stat.log Program.bin custom.zip busybox cfginfo.txt res_compress.tar.gz bootlogo_non.gz oem"

as_nobody() { /lab/bin/labtool nobody "$@"; }

genuine_package() {
    out=$1
    shift
    mkdir -p /tmp/img /tmp/img/zip
    head -c 300000 /dev/urandom >/tmp/img/kernel
    head -c 700001 /dev/urandom >/tmp/img/program
    head -c 200000 /dev/urandom >/tmp/img/web
    head -c 70000 /dev/urandom >/tmp/img/logo
    head -c 20000 /dev/urandom >/tmp/img/res
    python3 "$LAB_BUILD/custom_mkzip.py" /tmp/img/custom.zip oem/ \
        'oem/cfginfo.txt=LANGUAGE:FR\n' oem/bootlogo_non.gz=@/tmp/img/logo \
        oem/res.zip=@/tmp/img/res 'outside.txt=outside oem\n' || return 1
    mkdir -p "$(dirname "$out")"
    "$LAB_BUILD/pkgtool" create "$out" --inner B3102.00 --field1 lab --pub B3102 \
        --boards "$LAB_BOARD_TYPE" --slot 3=/tmp/img/kernel --slot 4=/tmp/img/program \
        --slot 5=/tmp/img/web --slot 10=/tmp/img/custom.zip "$@" >/dev/null
}

evil_package() {
    mkdir -p /tmp/evil
    head -c 300000 /dev/zero | tr '\0' E >/tmp/evil/kernel
    printf '#!/bin/sh\ntouch /var/runtime/evil-ran\nexit 0\n' >/tmp/evil/updater
    "$LAB_BUILD/pkgtool" create "$1" --inner B3999.00 --field1 evil --pub B3999 \
        --boards "$LAB_BOARD_TYPE" --slot 3=/tmp/evil/kernel --slot 8=/tmp/evil/updater >/dev/null
}

plant() {
    kind=$1
    shift
    for name in "$@"; do
        echo "precious $name" >"/var/runtime/victim-$name"
        case $kind in
        link) as_nobody ln -s "/var/runtime/victim-$name" "/tmp/$name" ;;
        fifo) as_nobody mkfifo -m 666 "/tmp/$name" ;;
        file) as_nobody sh -c "echo EVIL >/tmp/$name && chmod 666 /tmp/$name" ;;
        esac || return 1
    done
}

victims_intact() {
    bad=0
    for f in /var/runtime/victim-*; do
        [ -f "$f" ] || continue
        name=${f#/var/runtime/victim-}
        if [ "$(cat "$f")" != "precious $name" ]; then
            echo "victim $name changed"
            bad=1
        fi
    done
    [ $bad = 1 ] || echo "victims intact"
}

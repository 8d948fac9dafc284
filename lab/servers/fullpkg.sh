# shellcheck shell=sh
# Packages of the whole-update scenarios, for the scenario scripts:
#   . "$LAB_BUILD/lab-servers/fullpkg.sh"
# board_images [KERNEL PROGRAM WEB] makes random kernel, program and web
# images of those sizes in bytes (300000, 700001, 200000) in /tmp/img;
# full_package OUT PUB [BOARDS] [pkgtool options] packs them for this board:
# on NOR (key 3) each at its partition's offset in the chip, as the flash
# writer copies there.

board_images() {
    mkdir -p /tmp/img
    head -c "${1:-300000}" /dev/urandom >/tmp/img/kernel
    head -c "${2:-700001}" /dev/urandom >/tmp/img/program
    head -c "${3:-200000}" /dev/urandom >/tmp/img/web
}

full_package() {
    out=$1 pub=$2 boards=${3:-$LAB_BOARD_TYPE}
    shift 3 2>/dev/null || shift $#
    case $LAB_KEY in
    3) ok=@0x270000 op=@0x570000 ow=@0x14e0000 ;;
    *) ok='' op='' ow='' ;;
    esac
    mkdir -p "$(dirname "$out")"
    "$LAB_BUILD/pkgtool" create "$out" --inner "$pub.00" --field1 lab --pub "$pub" \
        --boards "$boards" --slot 3=/tmp/img/kernel$ok --slot 4=/tmp/img/program$op \
        --slot 5=/tmp/img/web$ow "$@" >/dev/null
}

# damage_byte FILE OFFSET changes the byte at OFFSET of FILE: to X, or to Y
# where it is X already, so that the file surely differs afterwards.
damage_byte() {
    c=X
    if [ "$(dd if="$1" bs=1 skip="$2" count=1 2>/dev/null)" = X ]; then
        c=Y
    fi
    printf '%s' "$c" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}

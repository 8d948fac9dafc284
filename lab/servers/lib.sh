# shellcheck shell=sh
# Test servers of the fetch scenarios, for the scenario scripts:
#   . "$LAB_BUILD/lab-servers/lib.sh"
# Each serve_* function has one of the servers that the lab's driver started
# for this boot serve this scenario on 127.0.0.1, with the faults of its
# options, and returns when it listens; they stop serving it when the script
# ends. Server logs go to /tmp/srv/<name>.log; files to serve are in
# /tmp/srv/www.

SRV=/tmp/srv
mkdir -p "$SRV/www" && chmod 755 "$SRV" "$SRV/www"
lab_served=

# The process id of a server that the driver started for this boot (it lists
# them in /lab/servers), or nothing.
lab_server_pid() { sed -n "s/^$1 //p" /lab/servers 2>/dev/null; }

# name, then the scenario's options for it: records them in $SRV/name.opts
# and waits (15 s) until the server answers "ready" in $SRV/name.ready.
lab_serve() {
    name=$1
    shift
    pid=$(lab_server_pid "$name")
    if [ -z "$pid" ] && [ ! -e /lab/servers ] && lab_arm_guest; then
        lab_serve_busybox "$name" "$@"
        return
    fi
    if [ -z "$pid" ]; then
        echo "server $name did not start: not running in this boot" >&2
        return 1
    fi
    rm -f "$SRV/$name.ready"
    : >"$SRV/$name.opts"
    [ $# -eq 0 ] || printf '%s\n' "$@" >"$SRV/$name.opts"
    kill -USR1 "$pid"
    i=0
    while [ ! -s "$SRV/$name.ready" ] && [ $i -lt 750 ]; do
        sleep 0.02
        i=$((i + 1))
    done
    if [ "$(cat "$SRV/$name.ready" 2>/dev/null)" = ready ]; then
        lab_served="$lab_served $name"
        return 0
    fi
    echo "server $name did not start: $(cat "$SRV/$name.ready" 2>/dev/null || echo no answer)" >&2
    return 1
}

# Where the driver started no server (the ARM lab: the servers are Python
# programs of the build machine's architecture), servers of the device's own
# architecture serve the scenario from its root, on 127.0.0.1, without
# faults: busybox's httpd on 8080, the lab tool's TFTP server on 69. Returns when the port is bound (the address and
# port in hexadecimal in /proc/net/tcp or udp, a TCP one listening).
lab_arm_guest() { case $(uname -m) in arm*) return 0 ;; *) return 1 ;; esac; }
lab_local_pids=
lab_serve_busybox() {
    name=$1
    shift
    if [ $# -ne 0 ]; then
        echo "server $name did not start: no faults in this lab ($*)" >&2
        return 1
    fi
    case $name in
    http)
        busybox httpd -f -vv -p 127.0.0.1:8080 -h "$SRV/www" 2>>"$SRV/http.log" &
        table=/proc/net/tcp bound=' 0100007F:1F90 00000000:0000 0A '
        ;;
    tftp)
        /lab/bin/labtool tftpd "$SRV/www" 2>>"$SRV/tftp.log" &
        table=/proc/net/udp bound=' 0100007F:0045 00000000:0000 07 '
        ;;
    *)
        echo "server $name did not start: no $name server in this lab" >&2
        return 1
        ;;
    esac
    lab_local_pids="$lab_local_pids $!"
    i=0
    while ! grep -q "$bound" "$table" && [ $i -lt 750 ]; do
        sleep 0.02
        i=$((i + 1))
    done
    grep -q "$bound" "$table" && return 0
    echo "server $name did not start: nothing bound in $table" >&2
    return 1
}

# The servers stop serving this scenario: their ports refuse connections
# again, until the next serve_* call. When the script ends the driver has
# every server leave the scenario in the same way.
servers_stop() {
    for pid in $lab_local_pids; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    lab_local_pids=
    for name in $lab_served; do
        rm -f "$SRV/$name.opts"
        kill -USR1 "$(lab_server_pid "$name")"
    done
    for name in $lab_served; do
        i=0
        while [ -e "$SRV/$name.ready" ] && [ $i -lt 750 ]; do
            sleep 0.02
            i=$((i + 1))
        done
    done
    lab_served=
}

# serve_http [options of httpserve.py]   (port 8080)
serve_http() { lab_serve http "$@"; }
# serve_https CERT KEY [options]   (port 8443)
serve_https() {
    cert=$1 key=$2
    shift 2
    lab_serve https --cert "$cert" --key "$key" "$@"
}
# serve_tftp [--refuse N] [--silent]   (port 69, in.tftpd)
serve_tftp() { lab_serve tftp "$@"; }
# serve_ftp USER PASSWORD [--refuse N]   (port 21, pyftpdlib)
serve_ftp() {
    user=$1 pass=$2
    shift 2
    lab_serve ftp --user "$user" --password "$pass" "$@"
}

# A lab CA and a server certificate for the address 127.0.0.1 only, in
# $SRV/ca: ca.pem, server.pem, server.key.
make_lab_ca() {
    d=$SRV/ca
    mkdir -p "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj "/CN=Lab CA" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null &&
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -subj "/CN=127.0.0.1" -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null &&
        printf 'subjectAltName=IP:127.0.0.1\n' >"$d/ext" &&
        openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
            -CAcreateserial -days 2 -extfile "$d/ext" -out "$d/server.pem" 2>/dev/null
}

# Adds the lab CA to the device's system store (the bundle libcurl reads).
trust_lab_ca() { cat "$SRV/ca/ca.pem" >>/etc/ssl/certs/ca-certificates.crt; }

# A package at $SRV/www/Program.bin from pkgtool arguments after the output.
make_package() { "$LAB_BUILD/pkgtool" create "$SRV/www/Program.bin" "$@" >/dev/null; }

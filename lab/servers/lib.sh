# shellcheck shell=sh
# Test servers of the fetch scenarios, for the scenario scripts:
#   . "$LAB_BUILD/lab-servers/lib.sh"
# Each serve_* function starts one server on 127.0.0.1 in the background and
# returns when it listens; all of them stop when the script ends. Server logs
# go to /tmp/srv/<name>.log; files to serve are in /tmp/srv/www.

LAB_SERVERS=$(dirname "$(readlink -f "$LAB_BUILD/lab-servers/lib.sh")")
SRV=/tmp/srv
mkdir -p "$SRV/www" && chmod 755 "$SRV" "$SRV/www"
lab_server_pids=

servers_stop() {
    for p in $lab_server_pids; do kill "$p" 2>/dev/null; done
    for p in $lab_server_pids; do
        while kill -0 "$p" 2>/dev/null; do sleep 0.1; done
    done
    lab_server_pids=
}
trap servers_stop EXIT

# name, then the server's command line; waits for its ready file (15 s).
lab_start_server() {
    name=$1
    shift
    rm -f "$SRV/$name.ready"
    "$@" --ready "$SRV/$name.ready" --log "$SRV/$name.log" >"$SRV/$name.out" 2>&1 &
    lab_server_pids="$lab_server_pids $!"
    for _ in $(seq 150); do
        [ -s "$SRV/$name.ready" ] && return 0
        sleep 0.1
    done
    echo "server $name did not start" >&2
    cat "$SRV/$name.out" >&2
    return 1
}

# serve_http [--port N] [options of httpserve.py]   (default port 8080)
serve_http() { lab_start_server http /usr/bin/python3 "$LAB_SERVERS/httpserve.py" --root "$SRV/www" "$@"; }
# serve_https CERT KEY [options]   (default port 8443)
serve_https() {
    cert=$1 key=$2
    shift 2
    lab_start_server https /usr/bin/python3 "$LAB_SERVERS/httpserve.py" --root "$SRV/www" \
        --port 8443 --tls "$cert" "$key" "$@"
}
# serve_tftp [--refuse N] [--silent]   (port 69, in.tftpd)
serve_tftp() { lab_start_server tftp /usr/bin/python3 "$LAB_SERVERS/tftpserve.py" --root "$SRV/www" "$@"; }
# serve_ftp USER PASSWORD [--refuse N]   (port 21, pyftpdlib)
serve_ftp() {
    user=$1 pass=$2
    shift 2
    lab_start_server ftp /usr/bin/python3 "$LAB_SERVERS/ftpserve.py" --root "$SRV/www" \
        --user "$user" --password "$pass" "$@"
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

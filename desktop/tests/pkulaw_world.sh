#!/usr/bin/env bash
# A small world of its own for the PKULaw console's end-to-end test: a network namespace whose
# loopback interface also holds the public address 203.0.113.7, a hosts file that gives PKULaw's
# console, sign-in and API host names that address, and a trust store holding only a CA made
# here. The program runs in it unchanged, with its own host names, its public-address rule and
# its system trust store; the test's fake PKULaw listens on 203.0.113.7:443.
# usage: pkulaw_world.sh COMMAND...   (skipped, 77, where namespaces or tools are missing)
set -uo pipefail
if [[ -z "${PKULAW_WORLD_INNER:-}" ]]; then
  for tool in unshare ip openssl Xvfb; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
  unshare -rnm true 2>/dev/null || { echo "skipped: no user and network namespaces here"; exit 77; }
  export PKULAW_WORLD_INNER=1
  exec unshare -rnm bash "$0" "$@"
fi
set -e
ip link set lo up
ip addr add 203.0.113.7/32 dev lo
world=$(mktemp -d)
trap 'rm -rf "$world"' EXIT
hosts="www.pkulaw.com passport.pkulaw.com api.pkulaw.com"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$world/ca.key" -out "$world/ca.pem" -days 2 \
  -subj "/CN=PKULaw test CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$world/server.key" -out "$world/server.csr" -subj "/CN=www.pkulaw.com" 2>/dev/null
printf 'subjectAltName=DNS:www.pkulaw.com,DNS:passport.pkulaw.com,DNS:api.pkulaw.com\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$world/ext"
openssl x509 -req -in "$world/server.csr" -CA "$world/ca.pem" -CAkey "$world/ca.key" -CAcreateserial -days 2 \
  -extfile "$world/ext" -out "$world/server.pem" 2>/dev/null
{ echo "127.0.0.1 localhost"; for h in $hosts; do echo "203.0.113.7 $h"; done; } >"$world/hosts"
mount --bind "$world/hosts" /etc/hosts
mount --bind "$world/ca.pem" /etc/ssl/certs/ca-certificates.crt
set +e
PKULAW_WORLD_CERT="$world/server.pem" PKULAW_WORLD_KEY="$world/server.key" NO_AT_BRIDGE=1 \
  bash "$(dirname "$0")/under_display.sh" "$@"

#!/usr/bin/env bash
# Makes the red-team control key pair of the window check's program, in the build folder:
#   DIR/control-key.pem  the private half, 0600, for the check to sign its policy with
#   DIR/control_key.h    the public half as the program's verification key (hex)
# Made once per build folder (and again when this script changes); no key is kept in the
# repository, and the shipped program never sees this one.
# usage: make_red_team_control_key.sh DIR
set -euo pipefail
dir=${1:?the output folder}
mkdir -p "$dir"
umask 077
tmp=$(mktemp -d "$dir/.key.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
openssl genpkey -algorithm ed25519 -out "$tmp/control-key.pem" 2>/dev/null
# The DER public key ends with the 32 raw key bytes.
hex=$(openssl pkey -in "$tmp/control-key.pem" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')
[[ $hex =~ ^[0-9a-f]{64}$ ]] || { echo "$0: no Ed25519 public key" >&2; exit 1; }
printf '// Made by make_red_team_control_key.sh at build time.\n#pragma once\ninline constexpr char kTestRedTeamControlKey[] = "%s";\n' \
  "$hex" >"$tmp/control_key.h"
mv "$tmp/control-key.pem" "$dir/control-key.pem"
mv "$tmp/control_key.h" "$dir/control_key.h"

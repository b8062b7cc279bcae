#!/bin/sh
# rpcgen reads the type definition files: header (-h) and XDR routines (-c) of all.x.
set -eu
modules="$1"
rpcgen="${2:-rpcgen}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$modules"/*.x "$tmp"/
cd "$tmp"
"$rpcgen" -h all.x -o all.h
"$rpcgen" -c all.x -o all_xdr.c
test -s all.h && test -s all_xdr.c
grep -q "xdr_AuthorizationItem" all_xdr.c
echo "rpcgen accepts all.x"

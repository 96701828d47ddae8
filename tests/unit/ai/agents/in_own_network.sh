#!/bin/sh
# Runs a command in a network namespace of its own whose loopback interface also holds $ZENFOLD_TEST_PUBLIC_ADDRESS,
# an address that is not private, so a client can reach a server at it without leaving the machine. Needs the
# right to make namespaces (root); without it, exits 77, which CTest counts as skipped.
set -eu
unshare -n true 2>/dev/null || exit 77
exec unshare -n sh -c 'ip link set lo up && ip addr add "$ZENFOLD_TEST_PUBLIC_ADDRESS/32" dev lo && exec "$@"' sh "$@"

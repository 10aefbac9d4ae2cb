#!/usr/bin/env bash
# The package's postinst in a scratch root (DPKG_ROOT), with recording stand-ins for the user and ownership tools:
# a first install creates the service user and puts the sample config.yml in place with mode 0600; an upgrade
# keeps the live config.yml byte for byte and creates no user.
# Usage: postinst_test.sh SOURCE_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

bin="$scratch/bin"
mkdir -p "$bin"
calls="$scratch/calls"
for tool in adduser dpkg-statoverride deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s"\n[ "$1" = --list ] && exit 1\nexit 0\n' "$tool" "$calls" >"$bin/$tool"
done
# getent: the user exists when the test says so.
printf '#!/bin/sh\n[ -n "$USER_EXISTS" ]\n' >"$bin/getent"
# install: the real one, without the owner (the scratch user does not exist on this machine).
printf '#!/bin/sh\nargs=""\nwhile [ $# -gt 0 ]; do case "$1" in -o|-g) shift 2;; *) args="$args \\"$1\\""; shift;; esac; done\neval exec /usr/bin/install $args\n' >"$bin/install"
chmod +x "$bin"/*

root="$scratch/root"
mkdir -p "$root/usr/share/quorvex" "$root/var/lib/quorvex"
cp "$src/packaging/config.yml" "$root/usr/share/quorvex/config.yml"
run() { PATH="$bin:$PATH" DPKG_ROOT="$root" sh "$src/packaging/debian/postinst" "$@" >/dev/null; }

# First install.
: >"$calls"
USER_EXISTS= run configure
cfg="$root/var/lib/quorvex/config.yml"
[ "$(stat -c %a "$cfg")" = 600 ] || fail "config.yml mode $(stat -c %a "$cfg")"
cmp -s "$cfg" "$src/packaging/config.yml" || fail "config.yml is not the sample"
grep -q '^adduser --system --group --home /var/lib/quorvex' "$calls" || fail "no service user created: $(cat "$calls")"
grep -q '^dpkg-statoverride --update --add quorvex quorvex 0750 /var/lib/quorvex' "$calls" || fail "no owner override"
if grep -q 'systemd' "$calls"; then fail "touched the service manager inside a scratch root"; fi

# Upgrade: the live file (the agent's own, with credentials) stays as it is.
printf 'mqtt:\n  server: broker.site\n  password: s3cret\n' >"$cfg"
chmod 600 "$cfg"
before=$(cat "$cfg")
: >"$calls"
USER_EXISTS=1 run configure 1.0.0
[ "$(cat "$cfg")" = "$before" ] || fail "upgrade replaced config.yml"
if grep -q '^adduser' "$calls"; then fail "upgrade created the user again"; fi
echo "1 passed, 0 failed"

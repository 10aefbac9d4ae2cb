#!/usr/bin/env bash
# The Debian package: built with CPack from the build folder, unpacked into a scratch root with dpkg -x; every
# installed path and its mode, the control fields and maintainer scripts, a stripped agent, and the unit passing
# systemd-analyze verify against the unpacked tree (so ExecStart and the layout agree).
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
arch=$(dpkg-deb -f "$scratch"/out/*.deb Architecture)
version=$(sed -n 's/^project(quorvex VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb="$scratch/out/quorvex_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no package named quorvex_${version}_${arch}.deb: $(ls "$scratch/out")"

# Every path of the package with its mode, owner and group as the archive holds them.
root="$scratch/root"
dpkg -x "$deb" "$root"
actual=$(cd "$root" && find . -mindepth 1 | sort | while read -r p; do stat -c '%a %U:%G %n' "$p"; done)
expected=$(cat <<'LIST'
755 root:root ./usr
755 root:root ./usr/bin
755 root:root ./usr/bin/quorvex
755 root:root ./usr/lib
755 root:root ./usr/lib/systemd
755 root:root ./usr/lib/systemd/system
644 root:root ./usr/lib/systemd/system/quorvex.service
755 root:root ./usr/share
755 root:root ./usr/share/quorvex
600 root:root ./usr/share/quorvex/config.yml
755 root:root ./var
755 root:root ./var/lib
750 root:root ./var/lib/quorvex
LIST
)
[ "$actual" = "$expected" ] || fail "installed tree differs:
$(diff <(echo "$expected") <(echo "$actual"))"
# The archive's own owners (dpkg -x as root keeps them, but check the source of truth too).
if dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$'; then
  fail "an entry not owned by root/root"
fi

# The agent: an executable without symbols, for the package's architecture.
file -b "$root/usr/bin/quorvex" | grep -q 'ELF' || fail "agent is not an ELF file"
if readelf -S "$root/usr/bin/quorvex" | grep -q '\.symtab'; then fail "agent is not stripped"; fi

# The sample configuration is what ships.
cmp -s "$root/usr/share/quorvex/config.yml" "$src/packaging/config.yml" || fail "sample config.yml differs"

# Control fields: the programs the agent runs, the libraries it links, the maintainer scripts; no conffile (the
# live config.yml is the agent's own, rewritten at every start).
depends=$(dpkg-deb -f "$deb" Depends)
for dep in ffmpeg vnstat iproute2 sudo adduser 'libpaho-mqttpp3-1' 'libcurl4' 'libavformat[0-9]+' 'libavcodec[0-9]+' \
  'libavutil[0-9]+'; do
  echo "$depends" | grep -Eq "(^|, )$dep( |,|$)" || fail "Depends lacks $dep: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = quorvex ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
dpkg-deb -e "$deb" "$scratch/control"
for s in postinst prerm postrm; do
  [ -x "$scratch/control/$s" ] || fail "$s missing or not executable"
  sh -n "$scratch/control/$s" || fail "$s has a syntax error"
done
[ ! -e "$scratch/control/conffiles" ] || fail "conffiles: $(cat "$scratch/control/conffiles")"

# The unit, verified inside the unpacked tree; the host's targets stand in for the rest of the system.
mkdir -p "$root/lib/systemd/system"
cp -a /lib/systemd/system/*.target "$root/lib/systemd/system/"
out=$(systemd-analyze verify --root="$root" /usr/lib/systemd/system/quorvex.service 2>&1) || fail "verify: $out"
[ -z "$out" ] || fail "verify reported: $out"
unit="$root/usr/lib/systemd/system/quorvex.service"
for line in Type=notify WatchdogSec=600 WorkingDirectory=/var/lib/quorvex ExecStart=/usr/bin/quorvex \
  Restart=on-failure TimeoutStartSec=infinity NoNewPrivileges=no; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done

size=$(du -sk --apparent-size "$root" | cut -f1)
echo "package $(basename "$deb"): $(stat -c %s "$deb") bytes; installed ${size} KiB"
echo "1 passed, 0 failed"

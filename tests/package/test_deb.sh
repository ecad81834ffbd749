#!/usr/bin/env bash
# Checks the Debian package as a user's machine would meet it: lintian finds no error, the
# AppStream metainfo, the menu entry and the proxy's user unit validate, and installed with
# apt-get into a fresh Debian root it runs: `ombrel --version`, `ombrel-proxy --version` and the proxy's /health.
# Usage: tests/package/test_deb.sh build-release/ombrel_<version>_amd64.deb
# The fresh root is made once with debootstrap and kept, with the packages apt fetched, under
# ${OMBREL_ROOT_CACHE:-~/.cache/ombrel/debian-root}; each run installs into a copy of it.
# Needs root (or sudo) for the chroot; exits 77 (skipped) without either.
set -euo pipefail

deb="$(realpath "$1")"
version="$(dpkg-deb -f "$deb" Version)"
fail() { echo "FAIL [test_deb]: $*" >&2; exit 1; }
note() { echo "[test_deb] $*"; }

[ "$(basename "$deb")" = "ombrel_${version}_amd64.deb" ] || fail "unexpected file name $(basename "$deb")"
dpkg-deb -f "$deb" Recommends | grep -q fonts-noto-cjk || fail "the fonts are not recommended"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-deb-XXXXXX")"
# lintian: warnings are listed, errors fail.
lintian --tag-display-limit 0 "$deb" >"$scratch/lintian.out" 2>&1 || true
cat "$scratch/lintian.out"
if grep -q '^E: ' "$scratch/lintian.out"; then rm -rf "$scratch"; fail "lintian reports errors"; fi
root="$scratch/root"
cleanup() {
    for m in proc dev/pts; do
        if mountpoint -q "$root/$m" 2>/dev/null; then $SUDO umount "$root/$m"; fi
    done
    $SUDO rm -rf "$scratch"
}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "test_deb: the chroot needs root or sudo; skipped"
        rm -rf "$scratch"
        exit 77
    fi
    SUDO=sudo
fi
trap cleanup EXIT

dpkg-deb -x "$deb" "$scratch/files"
appstreamcli validate --no-net "$scratch/files/usr/share/metainfo/org.ombrel.Ombrel.metainfo.xml"
desktop-file-validate "$scratch/files/usr/share/applications/org.ombrel.Ombrel.desktop"
for size in 16x16 32x32 48x48 64x64 128x128 256x256 scalable; do
    ls "$scratch/files/usr/share/icons/hicolor/$size/apps/ombrel."* >/dev/null || fail "no $size icon"
done
for f in silero_vad_v6.bin LICENSE; do
    [ -s "$scratch/files/usr/share/ombrel/vad/$f" ] || fail "the speech filter's $f is not packaged"
done
unit="$scratch/files/usr/lib/systemd/user/ombrel-proxy.service"
grep -q '^ExecStart=/usr/bin/ombrel-proxy$' "$unit" || fail "the unit does not start /usr/bin/ombrel-proxy"
grep -q '^ProtectSystem=strict$' "$unit" || fail "the unit is not sandboxed"
# systemd-analyze verify exits 0 over unknown keys and bad values (it only logs "ignoring"), so
# any line it prints fails. It checks that ExecStart is executable on this machine: a copy of
# the unit points at the extracted binary.
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$scratch/unit" "$scratch/runtime"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$scratch/files/usr/bin/|" "$unit" >"$scratch/unit/ombrel-proxy.service"
    if verify="$(XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze verify --user --man=no \
        "$scratch/unit/ombrel-proxy.service" 2>&1)"; then
        [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
    elif grep -q 'Failed to initialize manager' <<<"$verify"; then
        echo "SKIP [test_deb]: systemd-analyze cannot run here: $verify"
    else
        fail "systemd-analyze verify: $verify"
    fi
else
    echo "SKIP [test_deb]: no systemd-analyze (Debian package systemd); the user unit is not verified"
fi

cache="${OMBREL_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ombrel/debian-root}"
if [ ! -e "$cache/base/etc/debian_version" ]; then
    note "making a fresh Debian 12 root in $cache/base (once)"
    $SUDO rm -rf "$cache/base"
    mkdir -p "$cache"
    $SUDO debootstrap --variant=minbase bookworm "$cache/base" http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1 ||
        fail "debootstrap failed: $(tail -n 5 "$cache/debootstrap.log")"
fi
mkdir -p "$cache/archives/partial"
$SUDO cp -a "$cache/base" "$root"
$SUDO cp /etc/resolv.conf "$root/etc/resolv.conf"
$SUDO cp "$deb" "$root/tmp/"
$SUDO mount -t proc proc "$root/proc"
# The packages apt fetches are kept for the next run.
in_root() { $SUDO chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
$SUDO mount --bind "$cache/archives" "$root/var/cache/apt/archives" 2>/dev/null || true
in_root sh -c 'echo "Binary::apt::APT::Keep-Downloaded-Packages \"true\";" >/etc/apt/apt.conf.d/90keep'
in_root apt-get update -q >"$scratch/apt.log" 2>&1 || fail "apt-get update failed: $(tail -n 5 "$scratch/apt.log")"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
    >>"$scratch/apt.log" 2>&1 || fail "apt-get install failed: $(tail -n 20 "$scratch/apt.log")"
$SUDO umount "$root/var/cache/apt/archives" 2>/dev/null || true

[ "$(in_root ombrel --version)" = "ombrel $version" ] || fail "ombrel --version: $(in_root ombrel --version 2>&1)"
[ "$(in_root ombrel-proxy --version)" = "ombrel-proxy $version" ] || fail "ombrel-proxy --version"
in_root ombrel --no-such-option >/dev/null 2>&1 && fail "an unknown option was accepted"

port=$((20000 + RANDOM % 20000))
in_root sh -c "ombrel-proxy --port $port >/tmp/proxy.log 2>&1 & echo \$! >/tmp/proxy.pid"
health=""
for _ in $(seq 1 50); do
    health="$(in_root bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && printf 'GET /health HTTP/1.0\r\n\r\n' >&3 && cat <&3" 2>/dev/null || true)"
    [ -n "$health" ] && break
    sleep 0.1
done
in_root sh -c 'kill "$(cat /tmp/proxy.pid)"' || true
grep -q '^HTTP/1.[01] 200' <<<"$health" || fail "/health did not answer 200: $health $(in_root cat /tmp/proxy.log)"
note "ok: $(basename "$deb") installs and runs in a fresh Debian root"

#!/usr/bin/env bash
# The standard ESP32 tool, in ROM mode (no RAM stub), against the simulated loader:
# identify the chip, write a compressed image, verify it, then compare the flash the
# simulator dumps with the image. Exit 77 (skipped) when esptool is not installed.
#
# usage: esptool_interop.sh <sim-romloader program> <scratch folder>
set -euo pipefail

sim_program=$1
work=$2

esptool=$(command -v esptool || command -v esptool.py || true)
if [ -z "$esptool" ]; then
  echo "SKIPPED: esptool is not installed (scripts/setup installs Debian's esptool where the package sources carry it)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
image=$work/image.bin
dump=$work/flash.bin
offset=$((0x10000))

# 1 MiB like a board image: a varied head, the rest erased flash.
head -c 65536 /dev/urandom >"$image"
head -c $((1024 * 1024 - 65536)) /dev/zero | tr '\000' '\377' >>"$image"

coproc SIM { exec "$sim_program" --flash-mib=8 --dump="$dump" --registers="$work/registers.txt"; }
sim_pid=$SIM_PID
on_exit() {
  local status=$?
  kill "$sim_pid" 2>/dev/null || true
  if [ "$status" -ne 0 ] && [ -f "$work/esptool.log" ]; then
    echo "--- esptool output (last lines) ---"
    grep -v '^Writing at' "$work/esptool.log" | tail -n 30
  fi
}
trap on_exit EXIT
read -r port <&"${SIM[0]}"
echo "simulated loader on $port"

tool() {
  "$esptool" --chip esp32s3 --port "$port" --before no_reset --after no_reset --no-stub "$@" 2>&1 |
    tee -a "$work/esptool.log"
  return "${PIPESTATUS[0]}"
}

tool chip_id >"$work/chip_id.log"
cat "$work/chip_id.log"
grep -q "ESP32-S3" "$work/chip_id.log" || { echo "FAIL: chip not identified as ESP32-S3"; exit 1; }

tool write_flash -z "$offset" "$image"
tool verify_flash "$offset" "$image"

# Closing its input makes the simulator write its flash to the dump and exit.
exec {SIM[1]}>&-
wait "$sim_pid"
trap - EXIT

size=$(stat -c %s "$image")
if ! cmp <(tail -c +$((offset + 1)) "$dump" | head -c "$size") "$image"; then
  echo "FAIL: flash content differs from the image"
  exit 1
fi
if [ -n "$(head -c "$offset" "$dump" | tr -d '\377' | head -c 1)" ]; then
  echo "FAIL: flash before the image is no longer erased"
  exit 1
fi
echo "esptool wrote and verified $size bytes at $offset; the simulator's flash matches"
# For comparison with our own client: what esptool wrote to the RTC block (watchdogs).
grep -i '^0x600080' "$work/registers.txt" || true

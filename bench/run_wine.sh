#!/bin/sh
# Runs one 32-bit measure (round trip or capacity) under Wine with a wineserver of its own (started here, in
# whatever network namespace this runs in, and stopped at the end). scripts/bench calls it.
#   run_wine.sh <roundtrip_win.exe | capacity_win.exe> <DeviceDriver.dll>   (WINEPREFIX set by the caller)
exe=$1
dll=$2
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 </dev/null
  wineserver -w
fi
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/ddbench-*
wine "$exe" "Z:$(printf '%s' "$dll" | tr / '\\')" </dev/null
rc=$?
wineserver -k 2>/dev/null
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/ddbench-*
exit $rc

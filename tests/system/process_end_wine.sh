#!/usr/bin/env bash
# The process-end check of the Windows build: an application that quits (ExitProcess) while
# eight of its threads call into the library must end, and free port 2011 for the next one.
# Under Wine it runs the runs itself, in a wineserver of its own, because Wine 8 has two faults
# of its own in a process end under such load, which no code of the library can reach:
#   - the quitting thread can stall in NtTerminateProcess, before any DLL's detach runs (a
#     signal meets it inside its own server call); the library's unload line is then missing;
#   - the wineserver can keep an ended process's listening socket, so that nobody may bind the
#     port again until the server restarts.
# Such runs are counted and the server is restarted (a stall only when its stack is that one and
# Wine said nothing on standard error, as at every such stall), and so are runs that end with status 41 while
# standard error holds the assertion of Wine's ntdll that such a status comes from. Every other
# run must end with status 0. A
# run that hangs anywhere else (its stack, read with gdb, is not the one of that stall), a run
# that ends with any other status, a kept listener in a run whose unload line is missing (the
# detach, which closes it under Wine, did not run), a call that fails while the port was free,
# or a last process that is not served fails the check. Wine's own output on standard error is
# kept for each run and shown with any failure. Usage: process_end_wine.sh TEST_EXE [RUNS]
set -u
EXE=$1
RUNS=${2:-100}
LIMIT_S=20
command -v gdb >/dev/null || { echo "FAIL: gdb is needed to tell a stalled process end apart"; exit 1; }
: "${WINEPREFIX:?WINEPREFIX must name the prepared prefix}"
work=$(mktemp -d)
# A prefix of its own (its registry copied, its drive shared) gets a wineserver of its own.
prefix=$work/prefix
mkdir -p "$prefix"
cp -a "$WINEPREFIX"/*.reg "$prefix"/ 2>/dev/null
cp -a "$WINEPREFIX"/dosdevices "$prefix"/ 2>/dev/null
ln -s "$WINEPREFIX/drive_c" "$prefix/drive_c"
export WINEPREFIX=$prefix
server_up() { wineserver -p </dev/null >/dev/null 2>&1; }
server_down() { wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; }
trap 'server_down; rm -rf "$work"' EXIT
server_up

folder=$work/site
mkdir -p "$folder"
printf '[Log]\r\nLogLevel=0\r\n[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=0\r\n[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n' \
  > "$folder/DeviceDriverConf.ini"
winfolder=$(winepath -w "$folder" 2>/dev/null)
results=$folder/results.txt
unloads() { cat "$folder"/Log/TWP.*.txt 2>/dev/null | iconv -f GBK -t UTF-8 2>/dev/null | grep -c '动态库卸载'; }
listening() { ss -ltn 2>/dev/null | grep -c '127.0.0.1:2011 '; }

# Wine's stall, from the stack read with gdb: one thread left, inside NtTerminateProcess, under
# a signal handler.
wine_stall() {
  [ "$(grep -cE '^\*? +[0-9]+ +Thread ' <<<"$stack")" = 1 ] && grep -q NtTerminateProcess <<<"$stack" &&
    grep -q '<signal handler called>' <<<"$stack"
}

# One child: loads the library, makes the calls given, and with busy-exit quits while its
# threads call. Sets $code (124 when it did not end in time) and $said.
child() {
  : > "$results"
  rm -f "$folder/DeviceDriver.dll"
  wine "$EXE" --child "$winfolder\\" "$winfolder\\results.txt" "$@" </dev/null >"$work/out.txt" 2>"$work/err.txt" &
  local pid=$! t unix_pid
  stack=''
  for t in $(seq 1 $((LIMIT_S * 4))); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.25
    # A process that quit 3 s ago and still runs is looked at once: Wine's own stall never
    # ends, so it is known at once rather than at the time limit.
    if [ $t = 12 ] && grep -q exiting "$results"; then
      # The Unix process of the Windows one: the launcher itself, or the child it started.
      unix_pid=$pid
      grep -q "$(basename "$EXE")" /proc/$pid/cmdline 2>/dev/null || unix_pid=$(pgrep -P $pid | head -n 1)
      stack=$(timeout 60 gdb -p "$unix_pid" -batch -ex "info threads" -ex "thread apply all bt 25" 2>/dev/null)
      if wine_stall; then break; fi
    fi
  done
  if kill -0 $pid 2>/dev/null; then
    code=124
    unix_pid=$pid
    grep -q "$(basename "$EXE")" /proc/$pid/cmdline 2>/dev/null || unix_pid=$(pgrep -P $pid | head -n 1)
    wine_stall || stack=$(timeout 60 gdb -p "$unix_pid" -batch -ex "info threads" -ex "thread apply all bt 25" 2>/dev/null)
    kill -9 $pid $unix_pid 2>/dev/null
  else
    wait $pid
    code=$?
  fi
  said=$(tr '\n' ' ' < "$results")
}

failed=0; ended=0; asserted=0; stalled=0; kept=0; stack=
for run in $(seq 1 "$RUNS"); do
  before=$(unloads)
  child load show:1:A001:3:1 busy-exit:8:300
  case "$said" in *"show 0"*) ;; *) echo "FAIL run $run: the first call was not answered 0 ($said)"; failed=1; break ;; esac
  if [ $code = 124 ]; then
    # Wine's stall says nothing on standard error (seen in every stall, whatever WINEDEBUG
    # allows); a hang that comes with a message (a crash, an assertion) is no such stall.
    if [ "$(unloads)" -gt "$before" ] || ! wine_stall || [ -s "$work/err.txt" ]; then
      echo "FAIL run $run: the process did not end within $LIMIT_S s, and not in Wine's own stall:"
      head -n 40 <<<"$stack"
      echo "Wine's standard error:"; head -n 20 "$work/err.txt"
      failed=1; break
    fi
    stalled=$((stalled + 1))
    server_down; server_up
    continue
  fi
  # 0xC0000029 (status 41) with Wine's own assertion in its ntdll on standard error: a fault of
  # Wine's at a process end (a handle's Unix descriptor looked up as the process goes).
  if [ "$code" = 41 ] && grep -qE 'dlls/ntdll/.*Assertion .* failed' "$work/err.txt"; then
    asserted=$((asserted + 1))
    server_down; server_up
    continue
  fi
  if [ "$code" != 0 ]; then
    echo "FAIL run $run: the process ended with status $code; Wine's standard error:"
    head -n 20 "$work/err.txt"
    failed=1; break
  fi
  ended=$((ended + 1))
  sleep 0.2
  if [ "$(listening)" != 0 ]; then
    # Forgiven only where the detach ran (its unload line is there) and closed the listener,
    # and the wineserver kept it all the same.
    if [ "$(unloads)" -le "$before" ]; then
      echo "FAIL run $run: the ended process left port 2011 listening, and its detach did not run"
      failed=1; break
    fi
    kept=$((kept + 1))
    server_down; server_up
  fi
done
if [ $failed = 0 ]; then
  child load show:1:A002:3:1
  case "$said" in *"show 0"*) ;; *) echo "FAIL: a process started after the runs was not served ($said)"; failed=1 ;; esac
fi
echo "process end under Wine: $run of $RUNS runs; $ended ended with status 0, $asserted ended by" \
     "Wine's own assertion (status 41, its message on standard error), $stalled stalled in" \
     "Wine's NtTerminateProcess before the library's detach, $kept left their listener in the" \
     "wineserver after their detach had closed it"
[ $failed = 0 ] && echo PASS || exit 1

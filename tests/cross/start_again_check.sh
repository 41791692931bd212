#!/usr/bin/env bash
# start_again.sh against fake emulators: a start wine never made is made
# again, up to three in all; every other failure ends at once.
set -u
wrapper="$(cd "$(dirname "$0")" && pwd)/start_again.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
line='0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018'

# A fake emulator: each start is counted; start N does what the Nth word of
# its script says (never: wine's line and status 1; ok: passes; other: a
# failure of the test's own; never-but-ok: the line, yet status 0).
cat >"$work/fake" <<FAKE
#!/usr/bin/env bash
count=\$(( \$(cat "$work/starts" 2>/dev/null || echo 0) + 1 ))
echo "\$count" >"$work/starts"
read -ra script <"$work/script"
case "\${script[\$((count - 1))]:-\${script[-1]}}" in
  never) echo "$line" >&2; exit 1 ;;
  ok) echo "ran \$*"; echo "test's own stderr" >&2; exit 0 ;;
  other) echo "assertion failed"; echo "$line as quoted by a test" ; exit 3 ;;
  never-but-ok) echo "$line" >&2; exit 0 ;;
esac
FAKE
chmod +x "$work/fake"

# check SCRIPT STATUS STARTS STDOUT
check() {
  local script=$1 want_status=$2 want_starts=$3 want_out=$4 status=0
  echo "$script" >"$work/script"
  rm -f "$work/starts"
  bash "$wrapper" "$work/fake" prog --gtest_filter=A.B >"$work/out" 2>"$work/err" || status=$?
  local starts out
  starts=$(cat "$work/starts")
  out=$(cat "$work/out")
  if [[ $status != "$want_status" || $starts != "$want_starts" || $out != "$want_out" ]]; then
    echo "FAIL [$script]: status $status (want $want_status), starts $starts (want $want_starts), stdout '$out'" >&2
    sed 's/^/  stderr: /' "$work/err" >&2
    failures=$((failures + 1))
  fi
}

check "ok" 0 1 "ran prog --gtest_filter=A.B"
check "never ok" 0 2 "ran prog --gtest_filter=A.B"
check "never never ok" 0 3 "ran prog --gtest_filter=A.B"
check "never never never ok" 1 3 ""
check "other ok" 3 1 "assertion failed
$line as quoted by a test"
check "never other ok" 3 2 "assertion failed
$line as quoted by a test"
check "never-but-ok ok" 0 1 ""

# Each stream keeps its own: the test's stderr, and the retried start's line.
echo "never ok" >"$work/script"
rm -f "$work/starts"
bash "$wrapper" "$work/fake" prog >"$work/out" 2>"$work/err"
if ! grep -q "^test's own stderr$" "$work/err" || grep -q "stderr" "$work/out" ||
  ! grep -q "start 2 of 3" "$work/err"; then
  echo "FAIL: streams mixed or the new start not told" >&2
  failures=$((failures + 1))
fi

((failures == 0)) && echo "start_again.sh: every case holds"
exit $((failures > 0))

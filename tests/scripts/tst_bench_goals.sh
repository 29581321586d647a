#!/usr/bin/env bash
# scripts/bench --judge: which figures miss their goal, what is printed for
# them, and the exit status.
#   tst_bench_goals.sh <path of scripts/bench>
set -uo pipefail
bench="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# figure | goal | mark in the table
cases=(
  "1.68x|<=2x|yes"
  "2.00x|<=2x|yes"
  "2.01x|<=2x|MISSED"
  "1.50x|≤1.5x|yes"
  "1.51x|≤1.5x|MISSED"
  "-3.2 ms|<=+15 ms|yes"
  "+16.1 ms|<=+15 ms|MISSED"
  "1.00 ms|<=5 ms|yes"
  "3.38%|<=3%|MISSED"
  "9.3%|<33.3%|yes"
  "0.85x|<1x to keep them|yes"
  "1.000x|<1x: sooner with it|MISSED"
  "12/12|all|yes"
  "11/12|all|MISSED"
  "0.59x|none set|-"
  "7.00x||-"
  "1.9 ms|<=2x|?"
  "fast|<=2x|?"
  "1.2x|about 2x|?"
)
log="$dir/all.log"
: >"$log"
for i in "${!cases[@]}"; do
  IFS='|' read -r figure goal _ <<<"${cases[$i]}"
  printf 'RESULT\tcase %d\t%s\t%s\twhat\n' "$i" "$figure" "$goal" >>"$log"
done
echo "unrelated output" >>"$log"
"$bench" --judge "$log" >"$dir/out" 2>&1
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with missed goals, expected 1"
for i in "${!cases[@]}"; do
  IFS='|' read -r figure goal mark <<<"${cases[$i]}"
  # The row: measure, figure, goal, mark, and what it compares (one word here).
  row="$(grep -E "^case $i " "$dir/out")"
  got="$(awk '{ print $(NF - 1) }' <<<"$row")"
  [ "$got" = "$mark" ] || fail "figure '$figure' against goal '$goal': marked '$got', expected '$mark' (row: $row)"
done
grep -q '^19 figures, 17 with a goal: 8 met, 6 missed, 3 not read$' "$dir/out" || fail "summary: $(grep figures, "$dir/out")"
grep -q '^MISSED: case 2 (2.01x, goal <=2x)$' "$dir/out" || fail "no MISSED line for case 2"

# Every goal met, or no goal at all: status 0.
printf 'RESULT\tfine\t1.20x\t<=1.5x\twhat\nRESULT\tplain\t0.59x\tnone set\twhat\n' >"$dir/met.log"
"$bench" --judge "$dir/met.log" >"$dir/out" 2>&1 || fail "exit status $? with every goal met"
grep -q MISSED "$dir/out" && fail "MISSED printed with every goal met"

# A goal that cannot be read fails the run, so that none slips past by its spelling.
printf 'RESULT\todd\t1.20x\tabout 2x\twhat\n' >"$dir/odd.log"
"$bench" --judge "$dir/odd.log" >"$dir/out" 2>&1 && fail "exit status 0 with a goal not read"

# Across several outputs: a miss in the second one counts.
printf 'RESULT\tlate\t1.60x\t<=1.5x\twhat\n' >"$dir/late.log"
"$bench" --judge "$dir/met.log" "$dir/late.log" >"$dir/out" 2>&1 && fail "exit status 0 with a miss in the second output"
grep -q '^MISSED: late' "$dir/out" || fail "the miss of the second output is not named"

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "1 passed, 0 failed"

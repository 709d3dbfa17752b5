#!/usr/bin/env bash
# The demo as a person runs it: every step reported, the edit saved back to
# the "remote", the mirror left to look at when asked (--keep, --mirror) and
# removed otherwise; and a failing step reported in one line with a non-zero
# exit, leaving nothing behind.
#   demo_test.sh DEMO WORK_DIR
set -euo pipefail
demo=$1 work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"
export TMPDIR=$work

left_in_tmpdir() {  # what the demo left in TMPDIR, besides what this script made
  find "$work" -mindepth 1 -maxdepth 1 ! -name out ! -name err ! -name full ! -name a-file \
    ! -name mine ! -name keep-me
}

"$demo" --keep > "$work/out" 2> "$work/err" || { cat "$work/out" "$work/err" >&2; fail "exit code $?"; }
cat "$work/out"
[ ! -s "$work/err" ] || fail "stderr: $(cat "$work/err")"
steps=$(grep -cE '^ ?[0-9]+ [a-z]+ +.* [0-9]+ ms$' "$work/out")
[ "$steps" -eq 11 ] || fail "$steps step lines, not 11"
remote=$(sed -n '1s/^trovanel demo [0-9.]*: host local, remote //p' "$work/out")
mirror=$(sed -n 's/^done in [0-9]* ms; mirror: //p' "$work/out")
[ -d "$remote" ] || fail "no remote folder in the first line"
[ -d "$mirror" ] || fail "no mirror folder in the last line"
grep -q '^def restock' "$mirror/src/inventory/core.py" || fail "the mirror file was not edited"
cmp -s "$mirror/src/inventory/core.py" "$remote/src/inventory/core.py" \
  || fail "the edit did not reach the remote"
[ -d "$mirror/.devcontainer" ] || fail "the hidden folder was not mirrored"
[ -s "$mirror/pyproject.toml" ] || fail "pyproject.toml was not hydrated"
[ ! -s "$mirror/data/catalog.csv" ] || fail "a file not asked for was hydrated"
rm -rf "$(dirname "$mirror")"

# Without --keep the temporary folder goes; with --mirror both stay.
"$demo" > "$work/out" 2> "$work/err" || fail "exit code $? without --keep: $(cat "$work/err")"
grep -qE '^done in [0-9]+ ms; removed .*/trovanel-demo-.{6} \(--keep keeps it\)$' "$work/out" \
  || fail "the last line does not say what was removed: $(tail -1 "$work/out")"
[ -z "$(left_in_tmpdir)" ] || fail "left in TMPDIR: $(left_in_tmpdir)"
"$demo" --mirror "$work/mine" > "$work/out" 2> "$work/err" || fail "exit code $? with --mirror"
grep -q "^done in [0-9]* ms; mirror: $work/mine\$" "$work/out" || fail "with --mirror: $(tail -1 "$work/out")"
[ -s "$work/mine/pyproject.toml" ] || fail "the --mirror folder was not kept"
remote=$(sed -n '1s/^trovanel demo [0-9.]*: host local, remote //p' "$work/out")
[ -d "$remote" ] || fail "with --mirror the copy of the workspace was removed"
rm -rf "$work/mine" "$(dirname "$remote")"

check_failure() {  # expected stderr pattern, demo arguments...
  local want=$1; shift
  local rc=0
  "$demo" "$@" > "$work/out" 2> "$work/err" || rc=$?
  [ "$rc" -ne 0 ] || fail "$* exited 0"
  [ "$(wc -l < "$work/err")" -eq 1 ] || fail "$*: stderr is not one line: $(cat "$work/err")"
  grep -qE "$want" "$work/err" || fail "$*: stderr: $(cat "$work/err")"
}
check_failure '^trovanel-demo: step session failed: .*no-such-bridge' --bridge "$work/no-such-bridge"
mkdir -p "$work/full" && touch "$work/full/x" "$work/a-file"
check_failure '^trovanel-demo: step setup failed: --mirror .*/full exists and is not empty \(give a new or empty folder\)$' \
  --mirror "$work/full"
check_failure '^trovanel-demo: step setup failed: --mirror .*/a-file is not a folder' --mirror "$work/a-file"
check_failure '^trovanel-demo: step setup failed: cannot make the mirror folder .*/a-file/m: Not a directory$' \
  --mirror "$work/a-file/m"
check_failure '^trovanel-demo: --host example.com needs --remote-root' --host example.com
check_failure '^trovanel-demo: unknown option --bogus' --bogus
"$demo" --help | grep -q -- '--remote-root DIR' || fail "--help does not list --remote-root"
"$demo" --help | grep -q -- '--keep' || fail "--help does not list --keep"
# Failed runs leave nothing behind either.
[ -z "$(left_in_tmpdir)" ] || fail "left in TMPDIR after the failures: $(left_in_tmpdir)"
echo "ok: demo"

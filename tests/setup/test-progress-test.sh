#!/usr/bin/env bash
# scripts/test says when each pass starts and where it writes, so that a long run shows how far
# it has got: the passes that go beside the release build name logs that hold their output while
# they run. Its verdict lines and exit code stay as they were. Run against stand-ins for the
# builds, the desktop and the suites, in a copy of the scripts of its own.
set -uo pipefail
source=$1
work=$(mktemp -d)
runner=
trap '[ -n "$runner" ] && kill "$runner" 2>/dev/null; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/out" ] && { echo "--- scripts/test said:"; cat "$work/out"; }
  exit 1
}

# Waits (bounded only against a hang) until the run's output has a line matching $1, or the run
# has ended; prints the line.
line_of() {
  for _ in $(seq 1 1200); do
    grep -m1 -- "$1" "$work/out" 2>/dev/null && return 0
    [ -e "$work/rc" ] && break
    sleep 0.1
  done
  grep -m1 -- "$1" "$work/out" 2>/dev/null
}
# Waits until the file $1 holds $2.
holds() {
  for _ in $(seq 1 1200); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1 never held '$2'"
}

mkdir -p "$work/bin" "$work/tree/scripts"
cp "$source/scripts/test" "$work/tree/scripts/test"
# A build or suite that goes beside the release build is held until the test has read its log
# (or has ended).
cat > "$work/tree/scripts/build" <<'EOF'
#!/usr/bin/env bash
BUILD_DIR=${BUILD_DIR:-build}
mkdir -p "$BUILD_DIR"
echo "stand-in build of $BUILD_DIR"
if [ "$BUILD_DIR" != build ]; then
  for _ in $(seq 1 1200); do [ -e "$WORK/go-build-$BUILD_DIR" ] || [ ! -d "$WORK" ] && break; sleep 0.1; done
fi
echo "stand-in build of $BUILD_DIR done"
EOF
cat > "$work/tree/scripts/run-tests" <<'EOF'
#!/usr/bin/env bash
echo "stand-in suite of $BUILD_DIR"
if [ "$BUILD_DIR" != build ]; then
  for _ in $(seq 1 1200); do [ -e "$WORK/go-suite-$BUILD_DIR" ] || [ ! -d "$WORK" ] && break; sleep 0.1; done
fi
if [ "$TIDEWICK_PASS" = "${FAILING:-}" ]; then
  echo "$TIDEWICK_PASS pass: FAIL: a stand-in failure" > "$BUILD_DIR/verdict"
  exit 1
fi
echo "$TIDEWICK_PASS pass: PASS" > "$BUILD_DIR/verdict"
EOF
printf '#!/bin/sh\nexit 0\n' > "$work/tree/scripts/setup"
printf '#!/bin/sh\nexec "$@"\n' > "$work/tree/scripts/with-desktop"
printf '#!/bin/sh\necho "stand-in cmake $*"\n' > "$work/bin/cmake"
chmod +x "$work/tree/scripts/"* "$work/bin/cmake"

# (pass that fails, or none; the exit code and the last line scripts/test must end with). The
# suite itself runs with a pass's BUILD_DIR and TIDEWICK_PASS in its environment, which a run
# from a person's shell would not have: the run below starts without them.
rows=(
  "|0|test: PASS"
  "release|1|test: FAIL in the release pass"
  "sanitizer|1|test: FAIL in the sanitizer pass"
)
for row in "${rows[@]}"; do
  IFS='|' read -r failing code last <<<"$row"
  echo "row: failing pass '${failing:-none}'"
  rm -rf "$work/tree/build" "$work/tree/build-asan" "$work/tree/build-includes" "$work/go-"* "$work/rc" "$work/out"
  (cd /tmp && env -u BUILD_DIR -u BUILD_TARGETS -u TIDEWICK_PASS PATH="$work/bin:$PATH" WORK="$work" FAILING="$failing" "$work/tree/scripts/test" >"$work/out" 2>&1
   echo $? >"$work/rc") &
  runner=$!

  # Each pass that goes beside the release build names its log, and the log holds what it says.
  for pass in "the sanitizer build starts|build-build-asan|stand-in build of build-asan" \
              "the include check starts|build-build-includes|stand-in build of build-includes" \
              "the sanitizer suite starts|suite-build-asan|stand-in suite of build-asan"; do
    IFS='|' read -r starts go said <<<"$pass"
    line=$(line_of "^test: $starts") || fail "no line says $starts"
    log=$(sed -nE 's/.*its log: ([^ ]+).*/\1/p' <<<"$line")
    [ -n "$log" ] || fail "'$line' names no log"
    holds "$log" "$said"
    touch "$work/go-$go"
  done
  # The passes that write here say so when they start, before what they write.
  for starts in "the release build starts" "the format check starts" "the release suite starts"; do
    line_of "^test: $starts" >/dev/null || fail "no line says $starts"
  done
  wait "$runner"
  runner=
  [ -e "$work/rc" ] || fail "scripts/test ended without a code"
  [ "$(cat "$work/rc")" = "$code" ] || fail "scripts/test exited $(cat "$work/rc"), not $code"
  [ "$(tail -n 1 "$work/out")" = "$last" ] || fail "the last line is '$(tail -n 1 "$work/out")', not '$last'"
  # One start line per pass, each before the pass's own output.
  [ "$(grep -c '^test: .* starts' "$work/out")" = 6 ] || fail "not one start line for each of the six passes"
  before() { [ "$(grep -n -m1 -- "$1" "$work/out" | cut -d: -f1)" -lt "$(grep -n -m1 -- "$2" "$work/out" | cut -d: -f1)" ]; }
  before "^test: the release build starts" "^stand-in build of build\$" || fail "the release build's start line comes late"
  before "^test: the format check starts" "^stand-in cmake --build build --target format-check" ||
    fail "the format check's start line comes late"
  before "^test: the release suite starts" "^stand-in suite of build\$" || fail "the release suite's start line comes late"
  # The verdicts as before: one line per pass.
  for verdict in "format pass: PASS" "include pass: PASS" \
                 "release pass: $([ "$failing" = release ] && echo "FAIL: a stand-in failure" || echo PASS)" \
                 "sanitizer pass: $([ "$failing" = sanitizer ] && echo "FAIL: a stand-in failure" || echo PASS)"; do
    grep -qx "test: $verdict" "$work/out" || fail "no verdict line 'test: $verdict'"
  done
done
echo "PASS"

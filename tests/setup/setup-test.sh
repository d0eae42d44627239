#!/usr/bin/env bash
# scripts/setup run asks apt for what building and running need and nothing only the tests use;
# scripts/setup asks for all of it. The demo's targets configure without GoogleTest.
set -uo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A system with nothing installed: apt-get writes down what it was asked for.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' > "$work/bin/sudo"
printf '#!/bin/sh\n[ "$1" = update ] && exit 0\nfor a; do case "$a" in -*) ;; install) ;; *) echo "$a" ;; esac; done >> "%s"\n' \
  "$work/asked" > "$work/bin/apt-get"
chmod +x "$work/bin/"*
asked() {
  rm -f "$work/asked"
  PATH="$work/bin:$PATH" "$source/scripts/setup" "$@" >/dev/null || fail "scripts/setup $* failed"
  sort -u "$work/asked"
}
run=$(asked run)
all=$(asked)
for p in cmake qt6-base-dev qcoro-qt6-dev libsecret-1-dev libcpp-httplib-dev xdg-utils; do
  grep -qx "$p" <<<"$run" || fail "setup run leaves out $p: $run"
done
for p in googletest libgtest-dev libgmock-dev libbenchmark-dev shellcheck sway waybar grim xfce4-panel dunst xvfb \
         gnome-keyring xdotool clang-14 libclang-rt-14-dev; do
  grep -qx "$p" <<<"$run" && fail "setup run installs $p, which only the tests use"
done
missing=$(comm -23 <(echo "$run") <(echo "$all"))
[ -z "$missing" ] || fail "the full setup leaves out what running needs: $missing"
for p in googletest clang-14 libclang-rt-14-dev; do
  grep -qx "$p" <<<"$all" || fail "the full setup leaves out $p: $all"
done

# Without GoogleTest the suites are left out and the demo's programs still configure.
cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE -DTIDEWICK_BENCH=OFF \
  >"$work/configure.log" 2>&1 || fail "configure without GoogleTest failed: $(tail -20 "$work/configure.log")"
for t in tidewick tidewick-standin tidewick-mailstandin tidewick-feedback-standin chatdb_writer; do
  ninja -C "$work/build" -t query "$t" >/dev/null 2>&1 || fail "no target $t without GoogleTest"
done
echo "setup lists: ok"

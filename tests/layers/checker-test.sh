#!/usr/bin/env bash
# The layer checker passes a tree whose includes and links go down, and names the file and
# line of each one that goes up or sideways.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$tree"/src/{platform,core,ui,app,KXNoticeKit}
printf '#include "platform/Log.h"\n#include "BuildConfig.h"\n#include <QString>\n' > "$tree/src/core/Model.h"
printf '#include "core/Model.h"\n#include "KXNoticeKit/KXNotice.h"\n' > "$tree/src/ui/View.cpp"
printf '#include "ui/View.h"\n' > "$tree/src/app/main.cpp"
printf '#include "platform/Log.h"\n' > "$tree/src/KXNoticeKit/KXNotice.h"
printf 'add_library(tw_ui STATIC x.cpp)\ntarget_link_libraries(tw_ui PUBLIC tw_core tw_KXNoticeKit)\n' > "$tree/src/ui/CMakeLists.txt"
out=$("$check" "$tree/src" 2>&1) || fail "a clean tree was refused: $out"

printf '#include "platform/Log.h"\n  #  include <ui/View.h>\n' > "$tree/src/core/Model.cpp"
printf '#include "core/Model.h"\n' > "$tree/src/KXNoticeKit/Card.cpp"
printf '#include "KXNoticeKit/KXNotice.h"\n' > "$tree/src/core/Bad.h"
printf 'target_link_libraries(tw_core PUBLIC tw_platform tw_app)\n' > "$tree/src/core/CMakeLists.txt"
mkdir "$tree/src/stray"
out=$("$check" "$tree/src" 2>&1) && fail "upward includes passed: $out"
for want in "src/core/Model.cpp:2: core includes ui" "src/KXNoticeKit/Card.cpp:1: KXNoticeKit includes core" \
            "src/core/Bad.h:1: core includes KXNoticeKit" "src/core/CMakeLists.txt:1: core links tw_app" \
            "src/stray has no floor"; do
  grep -qF "$want" <<<"$out" || fail "missing \"$want\" in: $out"
done
[ "$(grep -c . <<<"$out")" = 5 ] || fail "expected five findings: $out"
echo "layer checker: clean tree passes, five planted faults named"

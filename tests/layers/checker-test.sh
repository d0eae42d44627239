#!/usr/bin/env bash
# The layer checker passes a tree whose includes and links go down, and names the file and
# line of each one that goes up or sideways.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$tree"/src/{platform,core/checks,ui,selftest,app,KXNoticeKit}
printf '#include "platform/Log.h"\n#include "BuildConfig.h"\n#include <QtCore/QString>\n' > "$tree/src/core/Model.h"
printf '#include "core/Model.h"\n#include "KXNoticeKit/KXNotice.h"\n#include <QtWidgets/QLabel>\n' > "$tree/src/ui/View.cpp"
printf '#include "ui/View.h"\n' > "$tree/src/app/main.cpp"
printf '#include "platform/Log.h"\n' > "$tree/src/KXNoticeKit/KXNotice.h"
printf 'add_library(tw_ui STATIC x.cpp)\ntarget_link_libraries(tw_ui PUBLIC tw_core tw_KXNoticeKit)\n' > "$tree/src/ui/CMakeLists.txt"
# A folder's checks stand on its floor; the self-test and other checks reach them.
printf '#include "core/Model.h"\n#include "core/checks/Checks.h"\n' > "$tree/src/core/checks/Checks.cpp"
printf 'add_library(tw_core_checks STATIC Checks.cpp)\ntarget_link_libraries(tw_core_checks PUBLIC tw_core)\n' \
  > "$tree/src/core/checks/CMakeLists.txt"
printf '#include "core/checks/Checks.h"\n' > "$tree/src/selftest/Run.cpp"
printf 'target_link_libraries(tw_selftest PUBLIC tw_core_checks tw_ui)\n' > "$tree/src/selftest/CMakeLists.txt"
out=$("$check" "$tree/src" 2>&1) || fail "a clean tree was refused: $out"

printf '#include "platform/Log.h"\n  #  include <ui/View.h>\n' > "$tree/src/core/Model.cpp"
printf '#include "core/Model.h"\n' > "$tree/src/KXNoticeKit/Card.cpp"
printf '#include "KXNoticeKit/KXNotice.h"\n' > "$tree/src/core/Bad.h"
printf 'target_link_libraries(tw_core PUBLIC tw_platform tw_app)\n' > "$tree/src/core/CMakeLists.txt"
printf '#include <QString>\n#include <QtWidgets/QWidget>\n' > "$tree/src/core/Shown.h"
mkdir "$tree/src/stray"
# The product's own code never reaches a check, not even its own folder's; a checks folder's
# link lines keep the floors.
printf '#include "core/checks/Checks.h"\n' > "$tree/src/core/Uses.cpp"
printf 'target_link_libraries(tw_app PUBLIC tw_selftest tw_core_checks)\n' > "$tree/src/app/CMakeLists.txt"
printf 'target_link_libraries(tw_core_checks PUBLIC tw_core\n  tw_ui)\n' > "$tree/src/core/checks/CMakeLists.txt"
out=$("$check" "$tree/src" 2>&1) && fail "upward includes passed: $out"
for want in "src/core/Model.cpp:2: core includes ui" "src/KXNoticeKit/Card.cpp:1: KXNoticeKit includes core" \
            "src/core/Bad.h:1: core includes KXNoticeKit" "src/core/CMakeLists.txt:1: core links tw_app" \
            "src/core/Shown.h:2: core is a logic floor and includes Qt Widgets" \
            "src/stray has no floor" "src/core/Uses.cpp:1: core includes core/checks, which only checks" \
            "src/app/CMakeLists.txt:1: app links tw_core_checks, which only checks" \
            "src/core/checks/CMakeLists.txt:2: core links tw_ui, which is not below it"; do
  grep -qF "$want" <<<"$out" || fail "missing \"$want\" in: $out"
done
[ "$(grep -c . <<<"$out")" = 9 ] || fail "expected nine findings: $out"

# The system's own facilities: free in the platform layer, above it only where the allow-list
# beside the tree gives a reason; a comment may name them.
sys=$(mktemp -d)
trap 'rm -rf "$tree" "$sys"' EXIT
mkdir -p "$sys"/src/{platform/linux,codes,feedback} "$sys/scripts"
printf '#include <sys/inotify.h>\n#include <QDBusConnection>\nQFile f("/proc/self/stat");\n' > "$sys/src/platform/linux/Watch.cpp"
printf '// reads /proc/<pid>/stat, not /process\n#include <sys/stat.h>\n' > "$sys/src/codes/Db.cpp"
printf 'codes/Db.cpp <sys/stat.h> only a regular file is opened\n' > "$sys/scripts/check-layers.allow"
out=$("$check" "$sys/src" 2>&1) || fail "a clean tree with an allowed use was refused: $out"

printf '#include "platform/Log.h"\nQFile f("/proc/self/cmdline");\n' > "$sys/src/feedback/Args.cpp"
printf '#include <linux/input.h>\n' > "$sys/src/codes/Keys.h"
printf '  #  include <QDBusMessage>\n' > "$sys/src/feedback/Bus.cpp"
printf 'codes/Db.cpp <sys/stat.h> only a regular file is opened\nfeedback/Bus.cpp QDBus\ncodes/Gone.cpp <sys/un.h> left behind\n' \
  > "$sys/scripts/check-layers.allow"
out=$("$check" "$sys/src" 2>&1) && fail "system facilities above the platform layer passed: $out"
for want in "src/feedback/Args.cpp:2: /proc" "src/codes/Keys.h:1: <linux/input.h>" "src/feedback/Bus.cpp:1: QDBus" \
            "check-layers.allow:2: feedback/Bus.cpp QDBus gives no reason" \
            "check-layers.allow:3: codes/Gone.cpp <sys/un.h> matches nothing"; do
  grep -qF "$want" <<<"$out" || fail "missing \"$want\" in: $out"
done
[ "$(grep -c . <<<"$out")" = 5 ] || fail "expected five findings: $out"
echo "layer checker: clean trees pass, fourteen planted faults named"

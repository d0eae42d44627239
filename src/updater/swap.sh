LOG=@LOG@
DP=@DP@; FP=@FP@
SP=@SP@; SF=@SF@; HOLD=@HOLD@; INC=@INC@
LOCKDIR=@LOCKDIR@; LOCK=@LOCK@; LOCKF=@LOCKF@; BID=@BID@; FAILED=@FAILED@
ENTA=@ENTA@; PAIRSA=@PAIRSA@; ENTB=@ENTB@; PAIRSB=@PAIRSB@
ENTC=@ENTC@; PAIRSC=@PAIRSC@; ENTD=@ENTD@; PAIRSD=@PAIRSD@
MKD=@MKD@; MKF=@MKF@; TRD=@TRD@; TRF=@TRF@
PID=@PID@; PST=@PST@; RL="@RL@"; FG="@FG@"
KXU_ROLES=@KXU_ROLES@; XTOOL=@XTOOL@; PROFILE=@PROFILE@; NOREOPEN=@NOREOPEN@
PIDWAIT=@PIDWAIT@; PIDWAIT_S=@PIDWAIT_S@; LOCKWAIT=@LOCKWAIT@; LOCKWAIT_TEXT=@LOCKWAIT_TEXT@; HOLDWAIT=@HOLDWAIT@
OPENS=@OPENS@; ACCEPTED=@ACCEPTED@; OPENWAIT=@OPENWAIT@; CONFIRM=@CONFIRM@; SETTLE=@SETTLE@; PROBE=@PROBE@
STOPWAIT=@STOPWAIT@

# The swap script: POSIX sh, started detached by the hand-over with the values above written in,
# each quoted for the shell. It waits for the application's process to end, takes the swap
# lock, repairs what a cut-off swap left, refuses a build that is not newer, copies the staged
# bundle beside the installed one, exchanges the two, removes the staging and opens the new
# copy, rolling back when the new copy does not start.
#
# LOG: the log file. DP, FP: the installed bundle and the path it ends at (the staged bundle's
# name). SP, SF: the staged bundle and its folder; HOLD: the file in SF whose shared lock tells
# every copy that this script holds the staging, which a copy otherwise clears. INC: the copy
# made beside the installed one.
# LOCKDIR, LOCK, LOCKF: the swap locks of DP and of FP. BID: the bundle identifier. FAILED: the
# list of builds that did not stay up, which the application's check installs no more by itself.
# ENTA..ENTD: the desktop entries of ours that start the bundle's program at DP (menu, scheme
# handler, autostart); PAIRSA..PAIRSD: for each, its lines that name that program, each followed by
# the same line naming it at FP (empty when there is no rename). MKD, MKF: the launch markers a copy
# started from DP or FP writes. TRD, TRF: the trial records of a build swapped in at DP or FP,
# written before the exchange: the path, the identities of the new build and of the one it
# replaces, then a line for each start; the build removes it once it has stayed up a while or quit
# normally, and until then the previous bundle stays. A rollback first renames it to its
# ".retired" name and removes that last. PID, PST: the application's process and its start time (0:
# unknown). RL: set when the new copy is to be opened; FG: set when it opens in front.
# KXU_ROLES: first arguments that mark a short auxiliary run, between blanks. XTOOL: the
# exchange helper's name inside a bundle. PROFILE: the application's test profile (empty: none);
# a copy under another profile is a world of its own and never stands in for this one.
# NOREOPEN: the file the application leaves when it was quit (by its user, or the session) as
# the install started, not by the install: the new build is installed but not opened. PIDWAIT:
# 0.3-second passes to wait for the process (PIDWAIT_S seconds); LOCKWAIT: seconds to wait for
# the lock (LOCKWAIT_TEXT in words); HOLDWAIT: seconds to wait for the hold of the staging.
# OPENS: open attempts; ACCEPTED: opens that started a process; OPENWAIT: seconds for a process to
# appear; CONFIRM: seconds for it to confirm its start; SETTLE: seconds a new build must stay up
# (or quit normally within) before the previous bundle goes; PROBE: seconds the new program has
# to answer --version before it is swapped in. STOPWAIT: 0.3-second passes a copy told to end has
# before it is killed.

lg() { [ -d "${LOG%/*}" ] || /usr/bin/mkdir -p -- "${LOG%/*}" 2>/dev/null; printf '%s shim: %s\n' "$(/usr/bin/date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$LOG" 2>/dev/null; }
# Info values: the last "key=value" line of Contents/Info for a key; paths reach awk only
# through its environment, never as program text or -v (which rewrites backslashes).
info() { KXU_K="$1" KXU_F="$2/Contents/Info" /usr/bin/awk 'BEGIN { k = ENVIRON["KXU_K"]; f = ENVIRON["KXU_F"]; found = 0; while ((getline line < f) > 0) { sub(/\r$/, "", line); i = index(line, "="); if (i < 2) continue; key = substr(line, 1, i - 1); gsub(/^[ \t]+|[ \t]+$/, "", key); if (key == k) { v = substr(line, i + 1); found = 1 } } if (found) print v }' 2>/dev/null; }
bid() { info CFBundleIdentifier "$1"; }
# The main executable: one plain name below Contents/MacOS.
exe_of() { _n=$(info CFBundleExecutable "$1"); case $_n in ''|.|..|*/*) return 1;; esac; printf '%s' "$_n"; }
# `pids_of B`: the processes that run the main executable of the bundle at B, one a line;
# `running B`: whether there is one. The kernel
# names each process's image with links resolved, so both B and its resolved form are tried.
# One `find` reads every process's image link (a program per process took seconds with a few
# hundred processes), each named to it by the shell: left to walk /proc, it listed every process's
# folder too. The paths reach it as patterns with every pattern character escaped.
# A first argument that is one of the roles marks a short auxiliary run, not a copy.
# The waits look every 0.3 seconds, so a look starts as few programs as it can: the escaping and
# the reading of a process's arguments are the shell's own work. `glob_literal S` sets _g.
NL='
'
glob_literal() {
  _g=; _gs=$1
  while [ -n "$_gs" ]; do
    _gt=${_gs#?}; _gc=${_gs%"$_gt"}; _gs=$_gt
    case $_gc in [][*?\\]) _g="$_g\\$_gc";; *) _g="$_g$_gc";; esac
  done
}
pids_of() {
  _e=$(exe_of "$1") || return 0
  _r=$(cd -- "$1" 2>/dev/null && pwd -P) || _r=$1
  glob_literal "$1/Contents/MacOS/$_e"; _pa=$_g; glob_literal "$_r/Contents/MacOS/$_e"; _pb=$_g
  for _d in $(/usr/bin/find /proc/[0-9]*/exe -maxdepth 0 \( -lname "$_pa" -o -lname "$_pb" \) -printf '%h\n' 2>/dev/null); do
    if ! _c=$(/usr/bin/tr '\000' '\n' < "$_d/cmdline" 2>/dev/null); then
      /usr/bin/kill -0 "${_d#/proc/}" 2>/dev/null && printf '%s\n' "${_d#/proc/}"
      continue
    fi
    case $_c in *"$NL"*) _a=${_c#*"$NL"}; _a=${_a%%"$NL"*};; *) _a=;; esac
    case $_a in ''|*[!A-Za-z0-9_-]*) ;; *) case $KXU_ROLES in *" $_a "*) continue;; esac;; esac
    _p=$(/usr/bin/tr '\000' '\n' < "$_d/environ" 2>/dev/null | /usr/bin/sed -n 's/^TIDEWICK_PROFILE_DIR=//p')
    [ "$_p" = "$PROFILE" ] || continue
    printf '%s\n' "${_d#/proc/}"
  done
}
running() { [ -n "$(pids_of "$1")" ]; }
# Ends every copy of the bundle at B: TERM, and KILL for what is still there STOPWAIT passes (ten
# seconds) later.
# A copy that never confirmed its start may hold the single-copy lock, and the copy opened next
# would hand over to it and leave.
stop_copies() {
  _p=$(pids_of "$1"); [ -n "$_p" ] || return 0
  lg "ending the copy of $1 that did not confirm its start (pid $(printf '%s' "$_p" | /usr/bin/tr '\n' ' '))"
  # shellcheck disable=SC2086
  /usr/bin/kill -TERM $_p 2>/dev/null
  _k=0
  while [ -n "$(pids_of "$1")" ] && [ "$_k" -lt "$STOPWAIT" ]; do /usr/bin/sleep 0.3; _k=$((_k+1)); done
  _p=$(pids_of "$1"); [ -n "$_p" ] || return 0
  lg "it did not end on TERM; killing it"
  # shellcheck disable=SC2086
  /usr/bin/kill -KILL $_p 2>/dev/null
  _k=0
  while [ -n "$(pids_of "$1")" ] && [ "$_k" -lt 200 ]; do /usr/bin/sleep 0.3; _k=$((_k+1)); done
}
# Seconds since boot: a clock no one sets, so a wait ends on time whatever the wall clock does.
uptime_s() { read -r _u _ </proc/uptime && printf '%s' "${_u%%.*}"; }
# `within T0 S`: fewer than S seconds have passed since T0 (an uptime_s reading); time that seems
# to run backwards, or a clock that cannot be read, counts as time up.
within() { _n=; read -r _n _ </proc/uptime 2>/dev/null; _n=${_n%%.*}; [ -n "$_n" ] && [ -n "$1" ] && [ "$_n" -ge "$1" ] && [ $((_n - $1)) -lt "$2" ]; }
# Dotted numbers, compared piece by piece as digit strings (exact at any length); prints
# 1, -1 or 0, or nothing when either side is not such a number.
vcmp() { KXU_A="$1" KXU_B="$2" /usr/bin/awk 'function norm(p) { sub(/^0+/, "", p); return p "" } BEGIN { a = ENVIRON["KXU_A"] ""; b = ENVIRON["KXU_B"] ""; re = "^[0-9]+([.][0-9]+)*$"; if (a !~ re || b !~ re) exit; na = split(a, x, "."); nb = split(b, y, "."); n = na > nb ? na : nb; for (i = 1; i <= n; i++) { p = i <= na ? norm(x[i]) : ""; q = i <= nb ? norm(y[i]) : ""; if (length(p) != length(q)) { print (length(p) > length(q) ? 1 : -1); exit } if (p != q) { print (p > q ? 1 : -1); exit } } print 0 }' 2>/dev/null; }
# `ident B`: what names the build at B wherever it sits, the digest of its seal's manifest (of its
# Info when it has no seal); empty when it has neither.
ident() {
  for _f in "$1/Contents/Seal/manifest" "$1/Contents/Info"; do
    if [ -f "$_f" ] && [ ! -L "$_f" ]; then
      _h=$(/usr/bin/sha256sum <"$_f" 2>/dev/null) || return 0
      printf '%s' "${_h%% *}"; return 0
    fi
  done
}
trial_of() { if [ "$1" = "$FP" ]; then printf '%s' "$TRF"; else printf '%s' "$TRD"; fi; }
# `inc_of P`: the incoming copy a swap at P makes beside it.
inc_of() { printf '%s/.%s.incoming' "${1%/*}" "${1##*/}"; }
# `field W R`: the identity on the line of the record R that begins with W, by the one rule for
# reading a trial record (trialPathFor in KXUpdate.h): of the lines "W <identity>[ ...]", the last
# whose identity has the form of one counts.
field() { /usr/bin/sed -n "s/^$1 \([0-9a-f]\{64\}\)\( .*\)\{0,1\}$/\1/p" "$2" 2>/dev/null | /usr/bin/tail -n 1; }
# `idok I`: I has the form of an identity (a SHA-256 digest in lowercase hex).
idok() { case $1 in *[!0-9a-f]*) return 1;; esac; [ "${#1}" -eq 64 ]; }
# `kept P C`: the build at P is on trial and C holds the build before it, which its trial keeps.
# A record cut short or damaged names no build for sure: it is read as an older record, which
# keeps the ".old" copy.
kept() {
  _tr=$(trial_of "$1"); [ -f "$_tr" ] || return 1
  _w=$(field trial "$_tr"); _v=$(field previous "$_tr")
  if ! idok "$_w" || ! idok "$_v"; then [ "$2" = "$1.old" ]; return; fi
  [ "$(ident "$1")" = "$_w" ] && [ "$(ident "$2")" = "$_v" ]
}
clear_or_stop() {
  /usr/bin/rm -rf -- "$1" 2>/dev/null
  if [ -e "$1" ] || [ -L "$1" ]; then /usr/bin/mv -T -- "$1" "$1.stuck.$$" 2>/dev/null; fi
  if [ -e "$1" ] || [ -L "$1" ]; then lg "cannot clear $1; the swap stops, staging left for the next attempt"; return 1; fi
  return 0
}
drop_old() {
  /usr/bin/rm -rf -- "$cur.old" 2>/dev/null
  if [ -e "$cur.old" ] || [ -L "$cur.old" ]; then /usr/bin/mv -T -- "$cur.old" "$cur.old.stuck.$$" 2>/dev/null; fi
}
# The application's process: its pid with the start time it had, so a reused pid is not it.
alive() {
  _s=$(/usr/bin/awk '{ sub(/^.*\) /, ""); print $1, $20 }' "/proc/$PID/stat" 2>/dev/null) || return 1
  case $_s in ''|Z*|X*|x*) return 1;; esac
  [ "$PST" = 0 ] || [ "${_s#* }" = "$PST" ]
}
# Exchanges two folders in one step with the helper of the first of the bundles after
# them that has one (the copy in place first); 3: not possible here.
exchange() {
  _a=$1; _b=$2; shift 2
  for _h in "$@"; do
    _t="$_h/Contents/MacOS/$XTOOL"
    if [ -f "$_t" ] && [ -x "$_t" ]; then "$_t" "$_a" "$_b" </dev/null >/dev/null 2>&1 7>&- 8>&- 9>&-; return; fi
  done
  return 3
}
# `starts B E`: the program E of the bundle at B answers --version within PROBE seconds. A build
# that fails here (a library the loader cannot find, a crash or a hang in its set-up before main)
# fails at every start, before any code of its own could put the previous build back.
starts() {
  /usr/bin/timeout -k 5 "$PROBE" "$1/Contents/MacOS/$2" --version </dev/null >/dev/null 2>&1 7>&- 8>&- 9>&-
  _rc=$?
  [ "$_rc" -eq 0 ] && return 0
  if [ "$_rc" -eq 124 ] || [ "$_rc" -eq 137 ]; then _why="it did not answer --version within $PROBE seconds"
  elif [ "$_rc" -gt 128 ]; then _why="it ended by signal $((_rc - 128)) as it started"
  else _why="it exited with $_rc as it started"; fi
  lg "the new build does not start: $_why; nothing changed, the installed bundle was never touched"
  return 1
}
# `repoint F PAIRS D`: in our desktop entry F, each line PAIRS names (a line as it names the
# program at DP, then the same line naming it at FP) takes its other form: the FP one when D is
# "on", the DP one when D is "back". F is replaced in one step and keeps its mode; a link, or an
# entry with no such line (changed since, or written for another copy), stays as it is. Prints F
# when it changed.
repoint() {
  { [ -n "$1" ] && [ -n "$2" ] && [ -f "$1" ] && [ ! -L "$1" ]; } || return 0
  _t="$1.kxupdate.$$"
  if KXU_P="$2" KXU_D="$3" /usr/bin/awk 'BEGIN { n = split(ENVIRON["KXU_P"], p, "\n"); for (i = 1; i < n; i += 2) { if (ENVIRON["KXU_D"] == "back") to[p[i + 1]] = p[i]; else to[p[i]] = p[i + 1] } } { if ($0 in to) { print to[$0]; c = 1 } else print } END { exit !c }' <"$1" >"$_t" 2>/dev/null &&
     /usr/bin/chmod --reference="$1" -- "$_t" 2>/dev/null && /usr/bin/mv -f -T -- "$_t" "$1" 2>/dev/null; then
    /usr/bin/sync -f -- "$1" 2>/dev/null
    printf '%s; ' "$1"
  fi
  /usr/bin/rm -f -- "$_t" 2>/dev/null
}
# `repoint_all D B`: the menu, scheme and autostart entries follow the bundle, now at B, as it is
# renamed, all of them before the log line: none is left naming a program that is gone.
repoint_all() {
  _ch=$(repoint "$ENTA" "$PAIRSA" "$1"; repoint "$ENTB" "$PAIRSB" "$1"; repoint "$ENTC" "$PAIRSC" "$1"; repoint "$ENTD" "$PAIRSD" "$1")
  [ -z "$_ch" ] || lg "the desktop entries ${_ch%; } now start the program in $2"
}
# `remember B`: the build at B did not stay up. The application's check reads the line (identity,
# build, version) and installs that build no more by itself.
remember() {
  _id=$(ident "$1"); [ -n "$_id" ] || return 0
  _b=$(info CFBundleVersion "$1"); _v=$(info CFBundleShortVersionString "$1")
  case $_b in ''|*[!A-Za-z0-9._-]*) _b=-;; esac
  case $_v in *[!A-Za-z0-9._+~-]*) _v=;; esac
  if { printf '%s %s %s\n' "$_id" "$_b" "$_v" >>"$FAILED"; } 2>/dev/null; then
    /usr/bin/sync -f -- "$FAILED" 2>/dev/null
    lg "v$_v ($_b) did not stay up; it is not installed again by itself"
  fi
}
launch() {
  _e=$(exe_of "$1") || return 1
  if [ -n "$FG" ]; then
    KX_FOREGROUND_LAUNCH=1 /usr/bin/setsid -f "$1/Contents/MacOS/$_e" </dev/null >/dev/null 2>&1 7>&- 8>&- 9>&-
  else
    KX_BACKGROUND_LAUNCH=1 /usr/bin/setsid -f "$1/Contents/MacOS/$_e" </dev/null >/dev/null 2>&1 7>&- 8>&- 9>&-
  fi
}

# Hold the staging, wait for the application, then the lock. Another copy's sweep removes a
# staging folder it finds unheld: a swap that cannot hold its staging does not go on. That
# sweep holds the staging alone only while it looks, so the hold waits for it a while.
if [ -d "$SF" ]; then
  if ! { command exec 8>>"$SF/$HOLD"; } 2>/dev/null || ! /usr/bin/flock -s -w "$HOLDWAIT" 8 2>/dev/null; then
    lg "cannot hold the staging $SF; standing down, staging left for the next attempt"; exit 0
  fi
fi
n=0
while alive && [ "$n" -lt "$PIDWAIT" ]; do /usr/bin/sleep 0.3; n=$((n+1)); done
if alive; then lg "pid $PID still alive after ${PIDWAIT_S}s; swap abandoned, staging left for the next attempt"; exit 0; fi
/usr/bin/mkdir -p -- "$LOCKDIR" 2>/dev/null
# The lock of every name the swap touches, held to the end: a start of the bundle under its new
# name sees a swap at work as one under the old name does, and leaves its record and the copies
# beside it alone. Two locks are taken in the order of their names, so two scripts that both want
# them never wait for each other.
for l in "$LOCK" "$LOCKF"; do
  if ! /usr/bin/touch -- "$l" 2>/dev/null; then lg "cannot create the swap lock $l; standing down, staging left for the next attempt"; exit 0; fi
done
exec 9>>"$LOCK"
if [ "$LOCKF" = "$LOCK" ]; then set -- 9
else
  exec 7>>"$LOCKF"
  if [ "$(printf '%s\n%s\n' "$LOCK" "$LOCKF" | LC_ALL=C /usr/bin/sort | /usr/bin/head -n 1)" = "$LOCK" ]; then set -- 9 7; else set -- 7 9; fi
fi
for fd in "$@"; do
  if ! /usr/bin/flock -w "$LOCKWAIT" "$fd"; then lg "another swap held the lock for $LOCKWAIT_TEXT; standing down, staging left for the next attempt"; exit 0; fi
done

# Recovery, the bundle's current path, and the guard.
blocked=
cutrollback=
for p in "$DP" "$FP"; do
  if [ -e "$(trial_of "$p").retired" ]; then cutrollback=$p; fi
done
if [ -n "$cutrollback" ]; then
  lg "a rollback at $cutrollback was cut off; the next start of the application finishes it"
  blocked=1
fi
# A swap cut off between its exchange and its move left the previous build of the one on trial in
# the incoming copy: it goes to its .old name, where the trial keeps it.
for p in "$DP" "$FP"; do
  pi=$(inc_of "$p")
  if [ -z "$blocked" ] && [ -d "$pi" ] && [ ! -L "$pi" ] && [ -d "$p" ] && [ ! -e "$p.old" ] && [ ! -L "$p.old" ] && kept "$p" "$pi"; then
    if /usr/bin/mv -T -- "$pi" "$p.old" 2>/dev/null; then /usr/bin/sync -f -- "$p.old" 2>/dev/null; lg "moved the previous bundle the build on trial at $p keeps to $p.old"; fi
  fi
done
[ -n "$blocked" ] || clear_or_stop "$INC" || blocked=1
[ -n "$blocked" ] || [ "$FP" = "$DP" ] || clear_or_stop "$(inc_of "$FP")" || blocked=1
for p in "$DP" "$FP"; do
  if [ -z "$cutrollback" ] && [ -d "$p.old" ] && [ ! -L "$p.old" ]; then
    if [ -d "$p" ]; then
      if kept "$p" "$p.old"; then :
      elif clear_or_stop "$p.old"; then lg "removed a previous bundle a finished swap left at $p.old"; else blocked=1; fi
    elif [ ! -e "$p" ] && [ ! -L "$p" ]; then
      if /usr/bin/mv -T -- "$p.old" "$p" 2>/dev/null; then /usr/bin/sync -f -- "$p" 2>/dev/null; lg "restored the previous bundle a cut-off swap left at $p.old"
      else lg "cannot restore $p.old to $p; the swap stops"; blocked=1; fi
    fi
  fi
done
cur=$DP
if [ ! -d "$DP" ] && [ -d "$FP" ] && [ -n "$BID" ] && [ "$(bid "$FP")" = "$BID" ]; then cur=$FP; fi
trial=$(trial_of "$cur")
skipswap=
if [ -n "$blocked" ]; then lg "a leftover from an earlier swap could not be cleared. Standing down."; skipswap=1
elif [ ! -d "$SP" ]; then lg "staging is gone: another shim already installed this build. Standing down."; skipswap=1
elif [ ! -d "$cur" ]; then lg "no installed bundle at $DP or $FP; standing down, staging left"; skipswap=1
elif [ ! -f "$SP/Contents/Info" ]; then lg "staging has no Contents/Info, so it is incomplete; standing down (the app's next check downloads it again)"; skipswap=1
else
  hv=$(info CFBundleShortVersionString "$cur"); wv=$(info CFBundleShortVersionString "$SP")
  have=$(info CFBundleVersion "$cur"); want=$(info CFBundleVersion "$SP")
  c=$(vcmp "$hv" "$wv")
  if [ "$c" = 1 ]; then lg "installed v$hv is ahead of staged v$wv. Standing down."; skipswap=1
  elif [ "$c" != -1 ]; then
    c=$(vcmp "$have" "$want")
    if [ "$c" = 1 ] || [ "$c" = 0 ]; then lg "installed build $have is already at or ahead of staged $want. Standing down."; skipswap=1; fi
  fi
fi

# A copy started while we waited (relaunch only).
if [ -n "$RL" ] && [ -z "$skipswap" ] && running "$cur"; then
  w=${KXU_COPY_WAIT-60}
  case $w in ''|*[!0-9]*) w=60;; esac
  while [ "${#w}" -gt 1 ] && [ "${w#0}" != "$w" ]; do w=${w#0}; done
  if [ "${#w}" -gt 9 ]; then w=999999999; fi
  t0=$(uptime_s)
  while running "$cur" && within "$t0" "$w"; do /usr/bin/sleep 0.3; done
  if running "$cur"; then lg "a copy started from $cur while this swap waited and is still running; leaving it and the staging alone (it installs this build at its next check)"; exit 0; fi
fi

# A swap into a new name moves the installed bundle to it just before the new build's record: the
# trial, its record and the previous bundle then live under the name the new build keeps, and a
# rollback puts the previous bundle back there (its first start points our desktop entries at it).
# The copy is made beside that name from the start, so a cut-off swap leaves it where a start of
# the bundle there looks.
dest=$cur
if [ -z "$skipswap" ] && [ "$FP" != "$cur" ]; then
  if [ -e "$FP" ] || [ -L "$FP" ]; then lg "a bundle already sits at $FP; the update stays at $cur under its old name"
  else dest=$FP; fi
fi
inc=$(inc_of "$dest")
moved=
# `move_to P`: the installed bundle goes to P; cur and its record follow it.
move_to() {
  [ "$1" = "$cur" ] && return 0
  if ! /usr/bin/mv -T -- "$cur" "$1" 2>/dev/null; then
    lg "rename to $1 FAILED; nothing changed, the installed bundle stays at $cur"; return 1
  fi
  /usr/bin/sync -f -- "$1" 2>/dev/null
  repoint_all on "$1"
  lg "renamed $cur to $1"
  moved=$cur; cur=$1; trial=$(trial_of "$cur")
}

# The trial record of the build in the incoming copy, written whole under another name and renamed
# into place before the exchange: whenever the new build is at the path, its record is there.
write_trial() {
  if { printf '%s\ntrial %s v%s (%s)\nprevious %s v%s (%s)\n' "$cur" \
        "$(ident "$inc")" "$(info CFBundleShortVersionString "$inc")" "$(info CFBundleVersion "$inc")" \
        "$(ident "$cur")" "$(info CFBundleShortVersionString "$cur")" "$(info CFBundleVersion "$cur")" >"$trial.new"; } 2>/dev/null &&
     /usr/bin/sync -f -- "$trial.new" 2>/dev/null && /usr/bin/mv -T -- "$trial.new" "$trial" 2>/dev/null; then
    /usr/bin/sync -f -- "$trial" 2>/dev/null
    lg "the new build is on trial at $cur until it stays up; the previous one stays beside it until then"
    return 0
  fi
  /usr/bin/rm -f -- "$trial.new" 2>/dev/null
  lg "cannot write the trial record $trial; nothing changed, the installed bundle was never touched"
  return 1
}

# The swap: a complete copy beside the bundle, then one exchange. Two renames would leave
# no bundle at the installed path if the script died between them, so where the file system
# cannot exchange, nothing is swapped. The previous bundle stays at .old until the new build
# has stayed up a while or quit normally (its trial record, below).
swapped=
# Set when what is at the path after a failed exchange is neither build: nothing is removed.
unsure=
if [ -z "$skipswap" ]; then
  lg "pid $PID exited after $((n*3/10))s; swapping"
  /usr/bin/cp -a -T -- "$SP" "$inc" 2>/dev/null; rc=$?
  if [ "$rc" -ne 0 ]; then
    lg "copy FAILED (exit $rc); nothing changed, the installed bundle was never touched"
  else
    /usr/bin/sync -f -- "$inc" 2>/dev/null
    lg "copied the staged bundle to $inc"
    e=$(exe_of "$inc") || e=
    if [ -z "$e" ] || [ ! -f "$inc/Contents/MacOS/$e" ] || [ ! -x "$inc/Contents/MacOS/$e" ]; then
      lg "the copied bundle has no main executable; nothing changed, the installed bundle was never touched"
    elif ! starts "$inc" "$e"; then
      :
    elif [ -n "$RL" ] && running "$cur"; then
      lg "a copy started from $cur during the copy; leaving it and the staging alone"
    elif ! move_to "$dest"; then
      :
    elif /usr/bin/rm -f -- "$trial" 2>/dev/null && clear_or_stop "$cur.old" && write_trial; then
      wanted=$(ident "$inc"); had=$(ident "$cur")
      exchange "$inc" "$cur" "$cur" "$inc"; rc=$?
      # A helper that was killed may have been killed after its exchange: what is at the path
      # tells, not its exit status.
      if [ "$rc" -ne 0 ] && [ "$rc" -ne 3 ]; then
        here=$(ident "$cur")
        if [ -n "$wanted" ] && [ "$here" = "$wanted" ]; then
          lg "the exchange helper ended with exit $rc after it had exchanged the new bundle into place"; rc=0
        elif [ -z "$had" ] || [ "$here" != "$had" ]; then
          lg "the exchange helper ended with exit $rc, and what is at $cur is neither the new build nor the previous one; leaving it, $inc and the trial record for the next start"
          unsure=1
        fi
      fi
      if [ "$rc" -eq 0 ]; then
        /usr/bin/sync -f -- "$cur" 2>/dev/null
        swapped=1
        lg "installed $cur (build $(info CFBundleVersion "$cur")), exchanged in one step"
        /usr/bin/mv -T -- "$inc" "$cur.old" 2>/dev/null && /usr/bin/sync -f -- "$cur.old" 2>/dev/null
      elif [ -z "$unsure" ]; then
        # Nothing changed: the record names a build that never came to the path.
        /usr/bin/rm -f -- "$trial" 2>/dev/null
        if [ "$rc" -eq 3 ]; then
          lg "this file system cannot exchange two folders in one step, and two renames could leave no bundle at $cur; nothing changed"
        else
          lg "exchanging the new bundle into place FAILED (exit $rc); nothing changed"
        fi
      fi
    fi
  fi
  # The incoming copy holds the previous build once it was exchanged: it goes only when the
  # exchange never happened, and stays where it is when its move to .old failed.
  if [ -z "$swapped" ] && [ -z "$unsure" ]; then /usr/bin/rm -rf -- "$inc" 2>/dev/null; fi
  # A swap that did not land leaves the installed bundle under the name it had.
  if [ -z "$swapped" ] && [ -z "$unsure" ] && [ -n "$moved" ]; then
    lg "the update did not land; renaming $cur back to $moved"
    if /usr/bin/mv -T -- "$cur" "$moved" 2>/dev/null; then
      /usr/bin/sync -f -- "$moved" 2>/dev/null; repoint_all back "$moved"
      lg "renamed $cur back to $moved"; cur=$moved; trial=$(trial_of "$cur")
    else lg "cannot rename $cur back to $moved; the installed bundle stays at $cur"; fi
  fi
fi

# End state, staging.
now=$cur
if [ -d "$now" ]; then lg "verified: a bundle is present at $now"; else lg "VERIFIED MISSING: no bundle at $now. Reinstall from the feed."; fi
if [ -n "$swapped" ]; then /usr/bin/rm -rf -- "$SF" 2>/dev/null; fi

# Trial, open and rollback, still holding the lock. Until the new build has stayed up a while
# or quit normally, its trial record names where the previous bundle returns to, and every
# start of a copy counts in it: a start that finds one start already counted and no swap at
# work puts the previous bundle back (the build installed at quit, or a swap cut off here).
# The size of a file, empty when there is none.
fsize() { /usr/bin/wc -c <"$1" 2>/dev/null; }
# `open_copy B MK`: opens the bundle at B until a copy confirms its start by writing MK. A copy
# that appears and never confirms is ended. Sets opened, and i to the attempts made.
# A copy of a build on trial counts its start in the trial record first thing: one that grew the
# record got that far, even when it ended before it was seen running (a build that dies as it
# opens the display), so the wait for a process ends there rather than at its limit.
open_copy() {
  opened=; i=0; _acc=0
  while [ "$i" -lt "$OPENS" ] && [ "$_acc" -lt "$ACCEPTED" ]; do
    i=$((i+1))
    if running "$1"; then opened=1; return; fi
    /usr/bin/rm -f -- "$2" 2>/dev/null
    _sz=$(fsize "$trial")
    if launch "$1"; then
      _acc=$((_acc+1)); _t0=$(uptime_s)
      while [ ! -e "$2" ] && ! running "$1" && [ "$(fsize "$trial")" = "$_sz" ] && within "$_t0" "$OPENWAIT"; do /usr/bin/sleep 0.3; done
      if [ -e "$2" ] || running "$1" || [ "$(fsize "$trial")" != "$_sz" ]; then
        _t0=$(uptime_s)
        while [ ! -e "$2" ] && running "$1" && within "$_t0" "$CONFIRM"; do /usr/bin/sleep 0.3; done
        if [ -e "$2" ]; then lg "relaunched OK (attempt $i)"; opened=1; return; fi
        if running "$1"; then lg "the relaunched copy has not confirmed its start after $CONFIRM seconds (attempt $i)"; stop_copies "$1"; return; fi
        lg "the relaunched copy exited before it confirmed its start (attempt $i)"
      else lg "open returned 0 but no process after $OPENWAIT seconds (attempt $i)"; stop_copies "$1"; fi
    else lg "open FAILED (attempt $i)"; /usr/bin/sleep 1.5; fi
  done
}
# Puts the previous bundle back at its path, with no copy of the new build left running.
# The record is retired first: a rollback cut off anywhere after that is finished by the next
# start, never taken for a trial still running.
rollback() {
  stop_copies "$target"
  remember "$cur"
  if ! /usr/bin/mv -T -- "$trial" "$trial.retired" 2>/dev/null; then
    lg "cannot retire the trial record $trial; the previous bundle stays at $cur.old"; return
  fi
  /usr/bin/sync -f -- "$trial.retired" 2>/dev/null
  _back=$(ident "$cur.old")
  exchange "$cur.old" "$cur" "$cur.old" "$cur"; _rc=$?
  # A helper killed after its exchange put the previous bundle back all the same.
  if [ "$_rc" -ne 0 ] && [ "$_rc" -ne 3 ] && [ -n "$_back" ] && [ "$(ident "$cur")" = "$_back" ]; then
    lg "the exchange helper ended with exit $_rc after it had put the previous bundle back"; _rc=0
  fi
  if [ "$_rc" -eq 0 ]; then
    /usr/bin/sync -f -- "$cur" 2>/dev/null
    lg "rolled back: the previous bundle is at $cur again"
    /usr/bin/rm -rf -- "$cur.old" 2>/dev/null
    /usr/bin/rm -f -- "$trial.retired" 2>/dev/null
    if [ "$cur" = "$FP" ]; then _mk=$MKF; else _mk=$MKD; fi
    open_copy "$cur" "$_mk"
    if [ -n "$opened" ]; then lg "opened the previous bundle"; else lg "open FAILED for the previous bundle"; fi
  else lg "the rollback FAILED (exit $_rc); the previous bundle stays at $cur.old, and the next start of the application puts it back"; fi
}
if [ -n "$RL" ] && [ -e "$NOREOPEN" ]; then lg "the application was quit as the install started; not opening it"; RL=; fi
/usr/bin/rm -f -- "$NOREOPEN" 2>/dev/null
if [ -n "$RL" ]; then
  target=$now; [ -d "$target" ] || target=$FP; [ -d "$target" ] || target=$DP
  if [ "$target" = "$FP" ]; then mk=$MKF; else mk=$MKD; fi
  if running "$target"; then lg "a copy is already running; not opening a second one"; opened=1
  else
    open_copy "$target" "$mk"
    if [ "$i" -eq 1 ]; then tries="1 attempt"; else tries="$i attempts"; fi
    [ -n "$opened" ] || lg "relaunch FAILED: $target is not running after $tries"
  fi
  if [ -n "$swapped" ] && [ -d "$cur.old" ]; then
    if [ -n "$opened" ]; then
      # A build that confirms and then dies is no better than one that never starts.
      t0=$(uptime_s)
      while [ -e "$trial" ] && running "$target" && within "$t0" "$SETTLE"; do /usr/bin/sleep 0.3; done
      if [ -e "$trial" ] && ! running "$target"; then
        lg "the new copy ended within $SETTLE seconds of its start without quitting normally"
        opened=
      else
        /usr/bin/rm -f -- "$trial" 2>/dev/null
        drop_old
      fi
    fi
    [ -n "$opened" ] || rollback
  fi
  lg "done; relaunch requested"
else
  lg "done"
fi

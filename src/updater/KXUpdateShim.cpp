// The swap script: a POSIX sh text started detached by the hand-over. It waits for this
// process to end, takes the swap lock, repairs what a cut-off swap left, refuses a build that
// is not newer, copies the staged bundle beside the installed one, exchanges the two, removes
// the staging and opens the new copy, rolling back when the new copy does not start.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {

QString shellQuote(const QString& text) {
  QString out = text;
  out.replace(u'\'', QLatin1String("'\\''"));
  return "'" + out + "'";
}

QString shimRunningFunction(const QStringList& ignoring) {
  // Roles are embedded in the text: only plain words get that far.
  static const QRegularExpression vetted(QStringLiteral("^[\\p{L}\\p{N}_-]+$"));
  QStringList roles;
  for (const QString& r : ignoring)
    if (!r.isEmpty() && vetted.match(r).hasMatch() && !r.contains(u'\'')) roles << r;
  roles << QStringLiteral("--permission-check");
  // `running B`: whether a process runs the main executable of the bundle at B. The kernel
  // names each process's image with links resolved, so both B and its resolved form are tried.
  // One `find` reads every process's image link (a program per process took seconds with a few
  // hundred processes); the paths reach it as patterns with every pattern character escaped.
  // A first argument that is one of the roles marks a short auxiliary run, not a copy.
  return QStringLiteral(
             "KXU_ROLES=%1\n"
             "glob_literal() { printf '%s' \"$1\" | /usr/bin/sed 's/[][*?\\\\]/\\\\&/g'; }\n"
             "running() {\n"
             "  _e=$(exe_of \"$1\") || return 1\n"
             "  _r=$(cd -- \"$1\" 2>/dev/null && pwd -P) || _r=$1\n"
             "  _pa=$(glob_literal \"$1/Contents/MacOS/$_e\"); _pb=$(glob_literal \"$_r/Contents/MacOS/$_e\")\n"
             "  for _d in $(/usr/bin/find /proc -mindepth 1 -maxdepth 2 \\( -path '/proc/*/*' -o -name '[0-9]*' -o -prune \\) "
             "-path '/proc/[0-9]*/exe' \\( -lname \"$_pa\" -o -lname \"$_pb\" \\) -printf '%h\\n' 2>/dev/null); do\n"
             "    if ! _c=$(/usr/bin/tr '\\000' '\\n' < \"$_d/cmdline\" 2>/dev/null); then\n"
             "      /usr/bin/kill -0 \"${_d#/proc/}\" 2>/dev/null && return 0\n"
             "      continue\n"
             "    fi\n"
             "    _a=$(printf '%s\\n' \"$_c\" | /usr/bin/sed -n 2p)\n"
             "    case $_a in ''|*[!A-Za-z0-9_-]*) return 0;; esac\n"
             "    case $KXU_ROLES in *\" $_a \"*) continue;; esac\n"
             "    return 0\n"
             "  done\n"
             "  return 1\n"
             "}\n")
      .arg(shellQuote(" " + roles.join(u' ') + " "));
}

namespace {
quint64 ownStartTime() {
  QFile f(QStringLiteral("/proc/self/stat"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray s = f.readAll();
  const qsizetype paren = s.lastIndexOf(')');
  if (paren < 0) return 0;
  const QList<QByteArray> fields = s.mid(paren + 2).split(' ');
  return fields.size() > 19 ? fields[19].toULongLong() : 0;
}
}  // namespace

ShimInputs shimInputs(const QString& installedPath, const QString& staged, bool relaunch, bool foreground) {
  ShimInputs in;
  const QFileInfo installed(installedPath);
  const QString folder = installed.path();
  const QString stagedName = QFileInfo(staged).fileName();
  in.logPath = logPath();
  in.installedPath = installedPath;
  in.finalPath = stagedName.endsWith(QLatin1String(".app")) && stagedName != installed.fileName()
                     ? folder + "/" + stagedName
                     : installedPath;
  in.stagedPath = staged;
  in.stagingFolder = QFileInfo(staged).path();
  in.incomingPath = folder + "/." + installed.fileName() + ".incoming";
  in.lockFile = lockPathFor(installedPath);
  in.lockFolder = QFileInfo(in.lockFile).path();
  in.bundleIdentifier = platform::Bundle::readInfo(installedPath + "/Contents/Info").value(QStringLiteral("CFBundleIdentifier"));
  in.installedMarker = launchMarkerFor(installedPath);
  in.finalMarker = launchMarkerFor(in.finalPath);
  in.pid = ::getpid();
  in.pidStart = ownStartTime();
  in.relaunch = relaunch;
  in.foreground = foreground;
  return in;
}

QString swapScript(const ShimInputs& in, const ShimTimes& t) {
  const QString lockWait = t.lockWaitSeconds >= 60 && t.lockWaitSeconds % 60 == 0
                               ? QStringLiteral("%1 minutes").arg(t.lockWaitSeconds / 60)
                               : QStringLiteral("%1 seconds").arg(t.lockWaitSeconds);
  QString s;
  s += "LOG=" + shellQuote(in.logPath) + "\n";
  s += "lg() { /usr/bin/mkdir -p -- \"${LOG%/*}\" 2>/dev/null; printf '%s shim: %s\\n' \"$(/usr/bin/date '+%Y-%m-%d %H:%M:%S')\" \"$1\" >>\"$LOG\" 2>/dev/null; }\n";
  s += "DP=" + shellQuote(in.installedPath) + "; FP=" + shellQuote(in.finalPath) + "\n";
  s += "SP=" + shellQuote(in.stagedPath) + "; SF=" + shellQuote(in.stagingFolder) + "; INC=" + shellQuote(in.incomingPath) + "\n";
  s += "LOCKDIR=" + shellQuote(in.lockFolder) + "; LOCK=" + shellQuote(in.lockFile) + "; BID=" + shellQuote(in.bundleIdentifier) + "\n";
  s += "MKD=" + shellQuote(in.installedMarker) + "; MKF=" + shellQuote(in.finalMarker) + "\n";
  s += QStringLiteral("PID=%1; PST=%2; RL=\"%3\"\n").arg(in.pid).arg(in.pidStart).arg(in.relaunch ? "1" : "");
  s += QStringLiteral(
      // Info values: the last "key=value" line of Contents/Info for a key; paths reach awk only
      // through its environment, never as program text or -v (which rewrites backslashes).
      "info() { KXU_K=\"$1\" KXU_F=\"$2/Contents/Info\" /usr/bin/awk 'BEGIN { k = ENVIRON[\"KXU_K\"]; f = ENVIRON[\"KXU_F\"]; "
      "found = 0; while ((getline line < f) > 0) { sub(/\\r$/, \"\", line); i = index(line, \"=\"); if (i < 2) continue; "
      "key = substr(line, 1, i - 1); gsub(/^[ \\t]+|[ \\t]+$/, \"\", key); if (key == k) { v = substr(line, i + 1); found = 1 } } "
      "if (found) print v }' 2>/dev/null; }\n"
      "bid() { info CFBundleIdentifier \"$1\"; }\n"
      // The main executable: one plain name below Contents/MacOS.
      "exe_of() { _n=$(info CFBundleExecutable \"$1\"); case $_n in ''|.|..|*/*) return 1;; esac; printf '%s' \"$_n\"; }\n");
  s += shimRunningFunction(engine().config.copyCheckIgnoresArgs);
  s += QStringLiteral(
      // Dotted numbers, compared piece by piece as digit strings (exact at any length); prints
      // 1, -1 or 0, or nothing when either side is not such a number.
      "vcmp() { KXU_A=\"$1\" KXU_B=\"$2\" /usr/bin/awk 'function norm(p) { sub(/^0+/, \"\", p); return p \"\" } "
      "BEGIN { a = ENVIRON[\"KXU_A\"] \"\"; b = ENVIRON[\"KXU_B\"] \"\"; re = \"^[0-9]+([.][0-9]+)*$\"; "
      "if (a !~ re || b !~ re) exit; na = split(a, x, \".\"); nb = split(b, y, \".\"); n = na > nb ? na : nb; "
      "for (i = 1; i <= n; i++) { p = i <= na ? norm(x[i]) : \"\"; q = i <= nb ? norm(y[i]) : \"\"; "
      "if (length(p) != length(q)) { print (length(p) > length(q) ? 1 : -1); exit } "
      "if (p != q) { print (p > q ? 1 : -1); exit } } print 0 }' 2>/dev/null; }\n"
      "clear_or_stop() {\n"
      "  /usr/bin/rm -rf -- \"$1\" 2>/dev/null\n"
      "  if [ -e \"$1\" ] || [ -L \"$1\" ]; then /usr/bin/mv -T -- \"$1\" \"$1.stuck.$$\" 2>/dev/null; fi\n"
      "  if [ -e \"$1\" ] || [ -L \"$1\" ]; then lg \"cannot clear $1; the swap stops, staging left for the next attempt\"; return 1; fi\n"
      "  return 0\n"
      "}\n"
      "drop_old() {\n"
      "  /usr/bin/rm -rf -- \"$cur.old\" 2>/dev/null\n"
      "  if [ -e \"$cur.old\" ] || [ -L \"$cur.old\" ]; then /usr/bin/mv -T -- \"$cur.old\" \"$cur.old.stuck.$$\" 2>/dev/null; fi\n"
      "}\n"
      // The application's process: its pid with the start time it had, so a reused pid is not it.
      "alive() {\n"
      "  _s=$(/usr/bin/awk '{ sub(/^.*\\) /, \"\"); print $1, $20 }' \"/proc/$PID/stat\" 2>/dev/null) || return 1\n"
      "  case $_s in ''|Z*|X*|x*) return 1;; esac\n"
      "  [ \"$PST\" = 0 ] || [ \"${_s#* }\" = \"$PST\" ]\n"
      "}\n"
      // Exchanges two folders in one step with the helper of the first of the bundles after
      // them that has one (the copy in place first); 3: not possible here.
      "exchange() {\n"
      "  _a=$1; _b=$2; shift 2\n"
      "  for _h in \"$@\"; do\n"
      "    _t=\"$_h/Contents/MacOS/%1\"\n"
      "    if [ -f \"$_t\" ] && [ -x \"$_t\" ]; then \"$_t\" \"$_a\" \"$_b\" </dev/null >/dev/null 2>&1 9>&-; return; fi\n"
      "  done\n"
      "  return 3\n"
      "}\n")
           .arg(QLatin1String(kExchangeTool));
  s += QStringLiteral(
           "launch() {\n"
           "  _e=$(exe_of \"$1\") || return 1\n"
           "  %1=1 /usr/bin/setsid -f \"$1/Contents/MacOS/$_e\" </dev/null >/dev/null 2>&1 9>&-\n"
           "}\n")
           .arg(in.foreground ? QStringLiteral("KX_FOREGROUND_LAUNCH") : QStringLiteral("KX_BACKGROUND_LAUNCH"));

  // Wait for the application, then the lock.
  s += QStringLiteral(
           "n=0\n"
           "while alive && [ \"$n\" -lt %1 ]; do /usr/bin/sleep 0.3; n=$((n+1)); done\n"
           "if alive; then lg \"pid $PID still alive after %2s; swap abandoned, staging left for the next attempt\"; exit 0; fi\n"
           "/usr/bin/mkdir -p -- \"$LOCKDIR\" 2>/dev/null\n"
           "if ! /usr/bin/touch -- \"$LOCK\" 2>/dev/null; then lg \"cannot create the swap lock $LOCK; standing down, staging left for the next attempt\"; exit 0; fi\n"
           "exec 9>>\"$LOCK\"\n"
           "if ! /usr/bin/flock -w %3 9; then lg \"another swap held the lock for %4; standing down, staging left for the next attempt\"; exit 0; fi\n")
           .arg(t.pidWaitPasses)
           .arg(t.pidWaitPasses * 3 / 10)
           .arg(t.lockWaitSeconds)
           .arg(lockWait);

  // Recovery, the bundle's current path, and the guard.
  s += QStringLiteral(
      "blocked=\n"
      "clear_or_stop \"$INC\" || blocked=1\n"
      "for p in \"$DP\" \"$FP\"; do\n"
      "  if [ -d \"$p.old\" ] && [ ! -L \"$p.old\" ]; then\n"
      "    if [ -d \"$p\" ]; then\n"
      "      if clear_or_stop \"$p.old\"; then lg \"removed a previous bundle a finished swap left at $p.old\"; else blocked=1; fi\n"
      "    elif [ ! -e \"$p\" ] && [ ! -L \"$p\" ]; then\n"
      "      if /usr/bin/mv -T -- \"$p.old\" \"$p\" 2>/dev/null; then /usr/bin/sync -f -- \"$p\" 2>/dev/null; lg \"restored the previous bundle a cut-off swap left at $p.old\"\n"
      "      else lg \"cannot restore $p.old to $p; the swap stops\"; blocked=1; fi\n"
      "    fi\n"
      "  fi\n"
      "done\n"
      "cur=$DP\n"
      "if [ ! -d \"$DP\" ] && [ -d \"$FP\" ] && [ -n \"$BID\" ] && [ \"$(bid \"$FP\")\" = \"$BID\" ]; then cur=$FP; fi\n"
      "skipswap=\n"
      "if [ -n \"$blocked\" ]; then lg \"a leftover from an earlier swap could not be cleared. Standing down.\"; skipswap=1\n"
      "elif [ ! -d \"$SP\" ]; then lg \"staging is gone: another shim already installed this build. Standing down.\"; skipswap=1\n"
      "elif [ ! -d \"$cur\" ]; then lg \"no installed bundle at $DP or $FP; standing down, staging left\"; skipswap=1\n"
      "elif [ ! -f \"$SP/Contents/Info\" ]; then lg \"staging has no Contents/Info, so it is incomplete; standing down (the app's next check downloads it again)\"; skipswap=1\n"
      "else\n"
      "  hv=$(info CFBundleShortVersionString \"$cur\"); wv=$(info CFBundleShortVersionString \"$SP\")\n"
      "  have=$(info CFBundleVersion \"$cur\"); want=$(info CFBundleVersion \"$SP\")\n"
      "  c=$(vcmp \"$hv\" \"$wv\")\n"
      "  if [ \"$c\" = 1 ]; then lg \"installed v$hv is ahead of staged v$wv. Standing down.\"; skipswap=1\n"
      "  elif [ \"$c\" != -1 ]; then\n"
      "    c=$(vcmp \"$have\" \"$want\")\n"
      "    if [ \"$c\" = 1 ] || [ \"$c\" = 0 ]; then lg \"installed build $have is already at or ahead of staged $want. Standing down.\"; skipswap=1; fi\n"
      "  fi\n"
      "fi\n");

  // A copy started while we waited (relaunch only).
  s += QStringLiteral(
      "if [ -n \"$RL\" ] && [ -z \"$skipswap\" ] && running \"$cur\"; then\n"
      "  w=${KXU_COPY_WAIT-60}\n"
      "  case $w in ''|*[!0-9]*) w=60;; esac\n"
      "  while [ \"${#w}\" -gt 1 ] && [ \"${w#0}\" != \"$w\" ]; do w=${w#0}; done\n"
      "  if [ \"${#w}\" -gt 9 ]; then w=999999999; fi\n"
      "  t0=$(/usr/bin/date +%s)\n"
      "  while running \"$cur\" && [ $(( $(/usr/bin/date +%s) - t0 )) -lt \"$w\" ]; do /usr/bin/sleep 0.3; done\n"
      "  if running \"$cur\"; then lg \"a copy started from $cur while this swap waited and is still running; leaving it and the staging alone (it installs this build at its next check)\"; exit 0; fi\n"
      "fi\n");

  // The swap: a complete copy beside the bundle, then one exchange. Two renames would leave
  // no bundle at the installed path if the script died between them, so where the file system
  // cannot exchange, nothing is swapped. The previous bundle stays at .old until a copy of the
  // new one confirms its start: the open below, or the next launch's start step.
  s += QStringLiteral(
      "swapped=\n"
      "if [ -z \"$skipswap\" ]; then\n"
      "  lg \"pid $PID exited after $((n*3/10))s; swapping\"\n"
      "  /usr/bin/cp -a -T -- \"$SP\" \"$INC\" 2>/dev/null; rc=$?\n"
      "  if [ \"$rc\" -ne 0 ]; then\n"
      "    lg \"copy FAILED (exit $rc); nothing changed, the installed bundle was never touched\"\n"
      "  else\n"
      "    /usr/bin/sync -f -- \"$INC\" 2>/dev/null\n"
      "    lg \"copied the staged bundle to $INC\"\n"
      "    e=$(exe_of \"$INC\") || e=\n"
      "    if [ -z \"$e\" ] || [ ! -f \"$INC/Contents/MacOS/$e\" ] || [ ! -x \"$INC/Contents/MacOS/$e\" ]; then\n"
      "      lg \"the copied bundle has no main executable; nothing changed, the installed bundle was never touched\"\n"
      "    elif [ -n \"$RL\" ] && running \"$cur\"; then\n"
      "      lg \"a copy started from $cur during the copy; leaving it and the staging alone\"\n"
      "    elif clear_or_stop \"$cur.old\"; then\n"
      "      exchange \"$INC\" \"$cur\" \"$cur\" \"$INC\"; rc=$?\n"
      "      if [ \"$rc\" -eq 0 ]; then\n"
      "        /usr/bin/sync -f -- \"$cur\" 2>/dev/null\n"
      "        /usr/bin/mv -T -- \"$INC\" \"$cur.old\" 2>/dev/null\n"
      "        swapped=1\n"
      "        lg \"installed $cur (build $(info CFBundleVersion \"$cur\")), exchanged in one step\"\n"
      "        if [ \"$FP\" != \"$cur\" ]; then drop_old; fi\n"
      "      elif [ \"$rc\" -eq 3 ]; then\n"
      "        lg \"this file system cannot exchange two folders in one step, and two renames could leave no bundle at $cur; nothing changed\"\n"
      "      else\n"
      "        lg \"exchanging the new bundle into place FAILED (exit $rc); nothing changed\"\n"
      "      fi\n"
      "    fi\n"
      "  fi\n"
      "  /usr/bin/rm -rf -- \"$INC\" 2>/dev/null\n"
      "fi\n");

  // Rename, end state, staging.
  s += QStringLiteral(
      "now=$cur\n"
      "if [ -n \"$swapped\" ] && [ \"$FP\" != \"$cur\" ]; then\n"
      "  if [ -e \"$FP\" ] || [ -L \"$FP\" ]; then lg \"a bundle already sits at $FP; the update stays at $cur under its old name\"\n"
      "  elif /usr/bin/mv -T -- \"$cur\" \"$FP\" 2>/dev/null; then now=$FP; lg \"renamed $cur to $FP\"\n"
      "  else lg \"rename to $FP FAILED; the update stays at $cur\"; fi\n"
      "fi\n"
      "if [ -d \"$now\" ]; then lg \"verified: a bundle is present at $now\"; else lg \"VERIFIED MISSING: no bundle at $now. Reinstall from the feed.\"; fi\n"
      "if [ -n \"$swapped\" ]; then /usr/bin/rm -rf -- \"$SF\" 2>/dev/null; fi\n");

  // Open, still holding the lock. A copy counts as opened once its updater's start step has
  // written its launch marker; a new build that never does gives way to the previous one.
  s += QStringLiteral(
           "if [ -n \"$RL\" ]; then\n"
           "  target=$now; [ -d \"$target\" ] || target=$FP; [ -d \"$target\" ] || target=$DP\n"
           "  if [ \"$target\" = \"$FP\" ]; then mk=$MKF; else mk=$MKD; fi\n"
           "  opened=\n"
           "  if running \"$target\"; then lg \"a copy is already running; not opening a second one\"; opened=1\n"
           "  else\n"
           "    i=0; acc=0\n"
           "    while [ \"$i\" -lt %1 ] && [ \"$acc\" -lt %2 ]; do\n"
           "      i=$((i+1))\n"
           "      if running \"$target\"; then opened=1; break; fi\n"
           "      /usr/bin/rm -f -- \"$mk\" 2>/dev/null\n"
           "      if launch \"$target\"; then\n"
           "        acc=$((acc+1)); t0=$(/usr/bin/date +%s)\n"
           "        while [ ! -e \"$mk\" ] && ! running \"$target\" && [ $(( $(/usr/bin/date +%s) - t0 )) -lt %3 ]; do /usr/bin/sleep 0.3; done\n"
           "        if [ -e \"$mk\" ] || running \"$target\"; then\n"
           "          t0=$(/usr/bin/date +%s)\n"
           "          while [ ! -e \"$mk\" ] && running \"$target\" && [ $(( $(/usr/bin/date +%s) - t0 )) -lt %4 ]; do /usr/bin/sleep 0.3; done\n"
           "          if [ -e \"$mk\" ]; then lg \"relaunched OK (attempt $i)\"; opened=1; break; fi\n"
           "          if running \"$target\"; then lg \"the relaunched copy has not confirmed its start after %4 seconds (attempt $i)\"; break; fi\n"
           "          lg \"the relaunched copy exited before it confirmed its start (attempt $i)\"\n"
           "        else lg \"open returned 0 but no process after %3 seconds (attempt $i)\"; fi\n"
           "      else lg \"open FAILED (attempt $i)\"; /usr/bin/sleep 1.5; fi\n"
           "    done\n"
           "    [ -n \"$opened\" ] || lg \"relaunch FAILED: $target is not running after $i attempts\"\n"
           "  fi\n"
           "  if [ -n \"$swapped\" ] && [ -d \"$cur.old\" ]; then\n"
           "    if [ -n \"$opened\" ]; then drop_old\n"
           "    else\n"
           "      exchange \"$cur.old\" \"$cur\" \"$cur.old\" \"$cur\"; rc=$?\n"
           "      if [ \"$rc\" -eq 0 ]; then\n"
           "        /usr/bin/sync -f -- \"$cur\" 2>/dev/null\n"
           "        /usr/bin/rm -rf -- \"$cur.old\" 2>/dev/null\n"
           "        lg \"rolled back: the previous bundle is at $cur again\"\n"
           "        if launch \"$cur\"; then lg \"opened the previous bundle\"; else lg \"open FAILED for the previous bundle\"; fi\n"
           "      else lg \"the rollback FAILED (exit $rc); the previous bundle stays at $cur.old\"; fi\n"
           "    fi\n"
           "  fi\n"
           "  lg \"done; relaunch requested\"\n"
           "else\n"
           "  lg \"done\"\n"
           "fi\n")
           .arg(t.openAttempts)
           .arg(t.acceptedOpens)
           .arg(t.openWaitSeconds)
           .arg(t.confirmSeconds);
  return s;
}

}  // namespace KXUpdate

// The swap script's values: the script itself ships as a resource (swap.sh) whose first lines
// assign them, and each is written into its text quoted for the shell.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "updater/KXUpdate.h"

namespace KXUpdate {

// Inside single quotes the shell takes every character literally, so only the quote itself needs
// care: it closes the string, adds an escaped quote and opens the string again. The text it's
// becomes 'it'\''s', and empty text becomes '', which still stands as one word. The relaunch
// command in relaunchIntoInstalledBuild() relies on this too.
QString shellQuote(const QString& text) {
  QString out = text;
  out.replace(u'\'', QLatin1String("'\\''"));
  return "'" + out + "'";
}

namespace {
// The first arguments that mark a short auxiliary run, between blanks. They are written into
// the script's text: only plain words get that far.
QString rolesValue(const QStringList& ignoring) {
  static const QRegularExpression vetted(QStringLiteral("^[\\p{L}\\p{N}_-]+$"));
  QStringList roles;
  for (const QString& r : ignoring)
    if (!r.isEmpty() && vetted.match(r).hasMatch() && !r.contains(u'\'')) roles << r;
  // Added whatever the configuration holds, so the list is never empty.
  roles << QStringLiteral("--permission-check");
  // The outer blanks give the first and last role a blank on each side as well, so a search for a
  // role between blanks matches whole words only. With nothing configured the value is '
  // --permission-check '.
  return shellQuote(" " + roles.join(u' ') + " ");
}

// The script as shipped, its values not yet written in.
const QString& swapTemplate() {
  // Read once and kept for the life of the process. A resource that cannot be opened leaves the
  // text empty, and swapScript() then returns an empty script.
  static const QString text = [] {
    QFile f(QStringLiteral(":/updater/swap.sh"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }();
  return text;
}

// Zero stands for a start time that could not be read.
quint64 ownStartTime() { return platform::Process::ownStartTime().value_or(0); }
}  // namespace

ShimInputs shimInputs(const QString& installedPath, const QString& staged, bool relaunch, bool foreground) {
  ShimInputs in;
  const QFileInfo installed(installedPath);
  const QString folder = installed.path();
  const QString stagedName = QFileInfo(staged).fileName();
  in.logPath = logPath();
  in.installedPath = installedPath;
  // The installed bundle takes the staged one's name but keeps its folder: /Applications/A.app
  // with a staged B.app ends as /Applications/B.app. An equal name, or one without .app, keeps the
  // installed path, and every comparison with finalPath below then sees no rename.
  in.finalPath = stagedName.endsWith(QLatin1String(".app")) && stagedName != installed.fileName()
                     ? folder + "/" + stagedName
                     : installedPath;
  in.stagedPath = staged;
  in.stagingFolder = QFileInfo(staged).path();
  // A dot name beside the installed bundle, such as /Applications/.A.app.incoming. It shares the
  // bundle's folder and does not end in .app.
  in.incomingPath = folder + "/." + installed.fileName() + ".incoming";
  in.lockFile = lockPathFor(installedPath);
  // Lock names are hashes of the whole path, so a rename involves two different locks; without
  // one, both fields name the same file.
  in.finalLockFile = lockPathFor(in.finalPath);
  in.lockFolder = QFileInfo(in.lockFile).path();
  // Identifier and executable name come from the installed bundle, not from the staged one.
  const QMap<QString, QString> info = platform::Bundle::readInfo(installedPath + "/Contents/Info");
  in.bundleIdentifier = info.value(QStringLiteral("CFBundleIdentifier"));
  in.didNotStayUp = didNotStayUpPath();
  const QString exe = info.value(QStringLiteral("CFBundleExecutable"));
  // Desktop entries need new lines only when the path changes. The executable name is joined into
  // a path, so it must be a single component: a slash, "." or ".." would lead out of the MacOS
  // folder. The line pairs are only worked out here; no entry is written.
  if (in.finalPath != installedPath && !exe.isEmpty() && !exe.contains(u'/') && exe != QLatin1String(".") &&
      exe != QLatin1String(".."))
    in.entries = desktopEntryRepoints(in.bundleIdentifier, installedPath + "/Contents/MacOS/" + exe,
                                      in.finalPath + "/Contents/MacOS/" + exe);
  in.installedMarker = launchMarkerFor(installedPath);
  in.finalMarker = launchMarkerFor(in.finalPath);
  in.installedTrial = trialPathFor(installedPath);
  in.finalTrial = trialPathFor(in.finalPath);
  in.profile = platform::Paths::profileDir();
  in.noReopen = noReopenPathFor(installedPath);
  // A pid can be given to another process after this one ends; the start time beside it tells the
  // two apart.
  in.pid = ::getpid();
  in.pidStart = ownStartTime();
  in.relaunch = relaunch;
  in.foreground = foreground;
  return in;
}

QString swapScript(const ShimInputs& in, const ShimTimes& t) {
  // Whole minutes read as minutes, everything else as seconds: 120 gives "2 minutes", 90 gives "90
  // seconds".
  const QString lockWait = t.lockWaitSeconds >= 60 && t.lockWaitSeconds % 60 == 0
                               ? QStringLiteral("%1 minutes").arg(t.lockWaitSeconds / 60)
                               : QStringLiteral("%1 seconds").arg(t.lockWaitSeconds);
  const QString flag = QStringLiteral("1");
  // Four entries at most: the autostart entry, the menu entry and the sign-in handler's, in the
  // user's folder and a profile's; the script takes four. A line holds no line feed.
  QStringList entryFiles, entryPairs;
  // Both lists grow together, so one index names a file and its changes. The pairs are joined by
  // line feeds in the order old line, new line, old line, new line.
  for (const ShimInputs::Entry& e : in.entries) {
    if (entryFiles.size() == 4 || e.file.contains(u'\n')) continue;
    entryFiles << e.file;
    entryPairs << e.pairs.join(u'\n');
  }
  // Padding up to four lets the loop below read indexes 0 to 3 whatever was found; an unused slot
  // is written as ''.
  while (entryFiles.size() < 4) {
    entryFiles << QString();
    entryPairs << QString();
  }
  // Keys are the slot names without their @ signs. Text goes through shellQuote(), while numbers
  // and the two flags are written bare, a false flag as nothing at all. PIDWAIT_S counts 0.3
  // seconds a pass in whole numbers, so 100 passes give 30 and 15 give 4.
  QHash<QString, QString> values = {
      {QStringLiteral("LOG"), shellQuote(in.logPath)},
      {QStringLiteral("DP"), shellQuote(in.installedPath)},
      {QStringLiteral("FP"), shellQuote(in.finalPath)},
      {QStringLiteral("SP"), shellQuote(in.stagedPath)},
      {QStringLiteral("SF"), shellQuote(in.stagingFolder)},
      {QStringLiteral("HOLD"), shellQuote(QLatin1String(kStagingHold))},
      {QStringLiteral("INC"), shellQuote(in.incomingPath)},
      {QStringLiteral("LOCKDIR"), shellQuote(in.lockFolder)},
      {QStringLiteral("LOCK"), shellQuote(in.lockFile)},
      {QStringLiteral("LOCKF"), shellQuote(in.finalLockFile.isEmpty() ? in.lockFile : in.finalLockFile)},
      {QStringLiteral("FAILED"), shellQuote(in.didNotStayUp)},
      {QStringLiteral("BID"), shellQuote(in.bundleIdentifier)},
      {QStringLiteral("MKD"), shellQuote(in.installedMarker)},
      {QStringLiteral("MKF"), shellQuote(in.finalMarker)},
      {QStringLiteral("TRD"), shellQuote(in.installedTrial)},
      {QStringLiteral("TRF"), shellQuote(in.finalTrial)},
      {QStringLiteral("PID"), QString::number(in.pid)},
      {QStringLiteral("PST"), QString::number(in.pidStart)},
      {QStringLiteral("RL"), in.relaunch ? flag : QString()},
      {QStringLiteral("FG"), in.foreground ? flag : QString()},
      {QStringLiteral("KXU_ROLES"), rolesValue(engine().config.copyCheckIgnoresArgs)},
      {QStringLiteral("XTOOL"), shellQuote(QLatin1String(kExchangeTool))},
      {QStringLiteral("PROFILE"), shellQuote(in.profile)},
      {QStringLiteral("NOREOPEN"), shellQuote(in.noReopen)},
      {QStringLiteral("PIDWAIT"), QString::number(t.pidWaitPasses)},
      {QStringLiteral("PIDWAIT_S"), QString::number(t.pidWaitPasses * 3 / 10)},
      {QStringLiteral("LOCKWAIT"), QString::number(t.lockWaitSeconds)},
      {QStringLiteral("HOLDWAIT"), QString::number(t.holdWaitSeconds)},
      {QStringLiteral("LOCKWAIT_TEXT"), shellQuote(lockWait)},
      {QStringLiteral("OPENS"), QString::number(t.openAttempts)},
      {QStringLiteral("ACCEPTED"), QString::number(t.acceptedOpens)},
      {QStringLiteral("OPENWAIT"), QString::number(t.openWaitSeconds)},
      {QStringLiteral("CONFIRM"), QString::number(t.confirmSeconds)},
      {QStringLiteral("SETTLE"), QString::number(engine().config.settleSeconds)},
      {QStringLiteral("PROBE"), QString::number(t.probeSeconds)},
      {QStringLiteral("STOPWAIT"), QString::number(t.stopPasses)},
  };
  // Gives ENTA to ENTD and PAIRSA to PAIRSD. Letters rather than digits, because the slot pattern
  // below accepts only capitals and underscores.
  for (int i = 0; i < 4; ++i) {
    const QString letter(QChar(u'A' + i));
    values.insert("ENT" + letter, shellQuote(entryFiles[i]));
    values.insert("PAIRS" + letter, shellQuote(entryPairs[i]));
  }
  // One pass over the text, so a value that holds something like @NAME@ stays as it is.
  static const QRegularExpression slot(QStringLiteral("@([A-Z_]+)@"));
  const QString& text = swapTemplate();
  QString out;
  // Where the text not yet copied begins: just after the last slot handled.
  qsizetype from = 0;
  for (auto it = slot.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(text).mid(from, m.capturedStart() - from);
    // A name without a value falls back to the whole match, so an unknown @NAME@ stays in the
    // script as written.
    out += values.value(m.captured(1), m.captured(0));
    from = m.capturedEnd();
  }
  out += QStringView(text).mid(from);
  return out;
}

}  // namespace KXUpdate

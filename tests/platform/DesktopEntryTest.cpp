/*
 * Checks the text of desktop entries and the registration of a program as a URL scheme's handler,
 * first as pure string work and then on disk. The string tests quote, parse and splice text
 * without touching a file. The disk tests build a fresh temporary home for each case, lay out its
 * data and config folders, make the call, and then compare bytes or ask the desktop's own tools
 * what they see. Those tools run as child processes with their own environment. Where the calls in
 * this process need other system folders, the variables are set just before the call and restored
 * before any check can leave the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <functional>
#include <future>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/DesktopEntry.h"
#include "platform/Paths.h"
#include "platform/WebAuth.h"
#include "support/Fifo.h"
#include "support/Spin.h"
#include "support/TempHome.h"

namespace DesktopEntry = platform::DesktopEntry;
namespace WebAuth = platform::WebAuth;

namespace {
// A file that cannot be opened reads as empty bytes, so comparing the result with expected
// non-empty text also catches a missing file.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Missing parent folders are made first and old content is truncated. The file closes when the
// function returns, so the bytes are on disk before the caller goes on.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A desktop tool run on the temporary folders alone: no system entries, no desktop session.
QProcess* desktopTool(const TempHome& home, const QString& program, const QStringList& args) {
  // The caller owns the returned process and must wait for it: start() returns before the program
  // has done its work.
  auto* p = new QProcess();
  // A default-made environment is empty, so the child gets just the values inserted here and
  // nothing of the session, such as a display or a bus address.
  QProcessEnvironment env;
  env.insert("PATH", qEnvironmentVariable("PATH"));
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  // This folder is not created here. Leaving the variable unset would not do the same, since the
  // desktop tools then fall back to the system's own folders.
  env.insert("XDG_DATA_DIRS", home.path() + "/none");
  env.insert("XDG_CONFIG_DIRS", home.path() + "/none");
  p->setProcessEnvironment(env);
  p->start(program, args);
  return p;
}

// Folds the run into one string: trimmed standard output on success, or "failed: " and the error
// text. Comparing with "" therefore checks both a zero exit code and silent output in one step.
// Error text printed by a successful run is not seen.
QString runTool(const TempHome& home, const QString& program, const QStringList& args) {
  std::unique_ptr<QProcess> p(desktopTool(home, program, args));
  // The wait is tested first because the exit code means something only once the process has
  // ended. A program that never started also makes the wait return false.
  if (!p->waitForFinished(120000) || p->exitCode() != 0)
    return "failed: " + QString::fromUtf8(p->readAllStandardError());
  return QString::fromUtf8(p->readAllStandardOutput()).trimmed();
}

// A missing tool is recorded as a failure and an empty path is returned. ASSERT cannot be used
// here, as it needs a function that returns void.
QString tool(const char* name) {
  const QString path = QStandardPaths::findExecutable(name);
  EXPECT_FALSE(path.isEmpty()) << name << " is missing: scripts/setup installs it";
  return path;
}
}  // namespace

TEST(DesktopEntry, ExecQuotesWhereTheRulesAsk) {
  // Two layers apply in turn. A backslash in a path becomes two by quoting, then four by string
  // escaping, and a double quote becomes \" and then \\". An apostrophe needs the surrounding
  // quotes but no backslash of its own.
  const std::pair<QByteArray, const char*> cases[] = {
      {"/usr/bin/tidewick", "/usr/bin/tidewick %u"},
      {"/opt/Tide wick/tidewick", R"("/opt/Tide wick/tidewick" %u)"},
      // Inside quotes " ` $ \ take a backslash; the string value then doubles every backslash.
      {R"(/home/a/it's "$HOME" `x`/t)", R"("/home/a/it's \\"\\$HOME\\" \\`x\\`/t" %u)"},
      {R"(/home/a/back\slash/t)", R"("/home/a/back\\\\slash/t" %u)"},
      {"/home/a/b;c&d|e>f<g~h*i?j#k(l)m/t", R"("/home/a/b;c&d|e>f<g~h*i?j#k(l)m/t" %u)"},
      {"/home/a/Åsa ☃/t", R"("/home/a/Åsa ☃/t" %u)"},
  };
  // A refused path shows up as the text "(refused)", so it fails as a plain mismatch instead of
  // reading an empty optional.
  for (const auto& [path, exec] : cases)
    EXPECT_EQ(DesktopEntry::execValue({path}, "%u").value_or("(refused)").toStdString(), exec) << path.constData();
  // With no field code given, nothing is appended. The empty argument has to be written as "" or
  // it would vanish from the command, and "100%" becomes "100%%" so that the percent sign is not
  // taken for the start of a field code.
  EXPECT_EQ(DesktopEntry::execValue({"/bin/t", "", "--a b", "100%"}).value_or("(refused)"),
            R"(/bin/t "" "--a b" 100%%)");

  // No launcher reads these back the same: refused, never written.
  for (const QByteArray& bad : {QByteArray("/tmp/a\nExec=/bin/sh"), QByteArray("/tmp/a\tb"), QByteArray("/tmp/a\x7f"),
                                QByteArray("/tmp/\xc3\x28/t"), QByteArray("/tmp/\xff/t"), QByteArray("/tmp/\xc2\x85/t"),
                                // GLib looks for a program named with the "%%" still in it.
                                QByteArray("/home/a/100%/t")})
    EXPECT_FALSE(DesktopEntry::execValue({bad}, "%u")) << bad.toHex().constData();
  // No arguments at all gives no value either. An empty string is refused only in the program's
  // place; as a later argument it is written as "".
  EXPECT_FALSE(DesktopEntry::execValue({}, "%u"));
  EXPECT_FALSE(DesktopEntry::execValue({""}, "%u")) << "no program, nothing to run";
}

// What the writer writes, the reader reads back as it was: arguments, a literal "%", and the field
// code apart. A value no writer here makes is not read at all, so it is never written back changed.
TEST(DesktopEntry, ExecReadsBackWhatItWrote) {
  // Each sample is used as an argument behind the program, where a percent sign is allowed though
  // a program path with one is refused. The sample "%u" has to come back as two literal
  // characters, not as a field code.
  const QList<QByteArray> samples = {"/opt/Tide wick.app/Contents/MacOS/tidewick",
                                     "it's",
                                     "$HOME",
                                     "`id`",
                                     "back\\slash",
                                     "100%",
                                     "%u",
                                     "a\"b",
                                     "",
                                     "/home/a/50% off/t",
                                     "Åsa ☃"};
  for (const QByteArray& arg : samples) {
    // Both forms are tried for every sample, giving 22 round trips. With the sample "%u" and the
    // field code "%u" the value ends in "%%u %u", and the reader must tell the two apart.
    for (const QString& fieldCode : {QString(), QStringLiteral("%u")}) {
      const auto value = DesktopEntry::execValue({"/bin/t", arg}, fieldCode);
      // Must stop the test here, since the next step dereferences the value.
      ASSERT_TRUE(value) << arg.constData();
      const auto read = DesktopEntry::execArguments(*value);
      ASSERT_TRUE(read) << value->toStdString();
      // The field code comes back in its own member and must not also appear among the arguments.
      // A null and an empty QString compare equal, so the case without a code needs no special
      // treatment.
      EXPECT_EQ(read->argv, (QList<QByteArray>{"/bin/t", arg})) << value->toStdString();
      EXPECT_EQ(read->fieldCode, fieldCode) << value->toStdString();
    }
  }
  // In order: a quote that never closes, text behind the field code, a lone percent sign, a field
  // code inside a word, single quotes, a backslash outside quotes once the string escapes are
  // undone, and a field code inside quotes.
  for (const char* unreadable : {"/bin/t \"open", "/bin/t %u more", "/bin/t 50%", "/bin/t a%ub", "/bin/t 'q'",
                                 R"(/bin/t a\\ b)", "/bin/t \"%u\""})
    EXPECT_FALSE(DesktopEntry::execArguments(QString::fromUtf8(unreadable))) << unreadable;
  // Tests the string layer alone, without quoting. The sample holds a real backslash in front of a
  // "b", which must not merge with it into an escape on the way back, and a newline, a tab, a
  // carriage return and a space.
  EXPECT_EQ(DesktopEntry::unescaped(DesktopEntry::escaped("a\\b\nc\td\re s")), "a\\b\nc\td\re s");
}

TEST(DesktopEntry, DefaultHandlerKeepsEveryOtherLine) {
  // The whole list before and after the change, so any line lost, moved or reformatted shows up as
  // a difference.
  struct Case {
    const char *name, *before, *after;
  };
  // The first matching key in the default group is replaced where it stands and a later duplicate
  // is dropped, even when its case and the spaces around "=" differ. Without such a key the new
  // line goes directly under the group's header, and without the group a blank line and the group
  // go at the end. The same key in other groups is left alone. Line ends follow the list, and a
  // last line that lacks one gets it: "x=y;" becomes "x=y;\r\n" in a CRLF list.
  const Case cases[] = {
      {"no file", "", "[Default Applications]\nx-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\n"},
      {"replaces its own key in the default group only",
       "# mine\n[Added Associations]\nx-scheme-handler/tidewick=other.desktop;\n\n"
       "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/tidewick=old.desktop;\n"
       "x-scheme-handler/https=firefox.desktop;\nX-Scheme-Handler/Tidewick = dup.desktop;\n"
       "[Removed Associations]\nx-scheme-handler/tidewick=gone.desktop;\n",
       "# mine\n[Added Associations]\nx-scheme-handler/tidewick=other.desktop;\n\n"
       "[Default Applications]\ntext/html=firefox.desktop;\n"
       "x-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\n"
       "x-scheme-handler/https=firefox.desktop;\n"
       "[Removed Associations]\nx-scheme-handler/tidewick=gone.desktop;\n"},
      {"adds the key to an existing default group",
       "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\na/b=c.desktop;\n",
       "[Default "
       "Applications]\nx-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\ntext/html=firefox.desktop;\n\n"
       "[Added Associations]\na/b=c.desktop;\n"},
      {"adds the group behind a last line without a newline", "[Added Associations]\na/b=c.desktop;",
       "[Added Associations]\na/b=c.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\n"},
      {"a commented line stays", "[Default Applications]\n#x-scheme-handler/tidewick=old.desktop;\n",
       "[Default Applications]\nx-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\n"
       "#x-scheme-handler/tidewick=old.desktop;\n"},
      {"a CRLF list keeps its line ends", "[Added Associations]\r\na/b=c.desktop;\r\n",
       "[Added Associations]\r\na/b=c.desktop;\r\n\r\n[Default Applications]\r\n"
       "x-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\r\n"},
      {"a CRLF list with the key already", "[Default Applications]\r\nx-scheme-handler/tidewick=old.desktop;\r\nx=y;",
       "[Default Applications]\r\nx-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\r\nx=y;\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DesktopEntry::withDefaultHandler(c.before, WebAuth::kSchemeType, WebAuth::kDesktopId).toStdString(),
              c.after)
        << c.name;
}

// The entry the install ships passes desktop-file-validate without a word, hints included.
TEST(WebAuthHandler, TheShippedEntryPassesTheValidatorSilently) {
  TempHome home;
  // With the variable unset the path would begin at "/data", so the existence check below stops
  // the test before the validator runs.
  const QString shipped = qEnvironmentVariable("TIDEWICK_SOURCE_DIR") + "/data/com.quorvane.tidewick.desktop";
  ASSERT_TRUE(QFileInfo::exists(shipped)) << shipped.toStdString();
  EXPECT_EQ(runTool(home, tool("desktop-file-validate"), {shipped}), "");
}

// The real desktop tools read what was written: xdg-mime names the entry as the scheme's
// default, GIO starts the program at an awkward path with the callback address as its one
// argument, and the entry passes desktop-file-validate.
TEST(WebAuthHandler, RegisteredOnTheUsersFoldersAndFoundByTheDesktop) {
  TempHome home;
  // Stops the test before anything is written if a profile is active.
  ASSERT_FALSE(platform::Paths::profileActive());
  const QString list = home.path() + "/config/mimeapps.list";
  // Lines the user already has. They must all survive, with the new key placed above text/html.
  const QByteArray mine =
      "[Default Applications]\ntext/html=firefox.desktop;\n\n[Added Associations]\na/b=c.desktop;\n";
  ASSERT_TRUE(writeFile(list, mine));

  // The folder name holds a space, double quotes, a dollar sign, backquotes, an apostrophe and a
  // backslash, so the path comes through only if both escaping layers are right.
  const QString folder = home.path() + R"(/Tide wick "$HOME" `x` it's \b)";
  const QString program = folder + "/tidewick";
  const QString seen = home.path() + "/seen";
  ASSERT_TRUE(writeFile(program, ("#!/bin/sh\nprintf '%s|%s|%s' \"$0\" \"$1\" \"$#\" > '" + seen + "'\n").toUtf8()));
  // Without the owner's execute permission the desktop could not start the script.
  QFile(program).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  ASSERT_TRUE(WebAuth::registerCallbackHandler(QFile::encodeName(program)));
  const QString entryPath = home.path() + "/data/applications/com.quorvane.tidewick.desktop";
  const QByteArray entry = readAll(entryPath);
  EXPECT_TRUE(entry.contains("\nNoDisplay=true\n")) << entry.constData();
  EXPECT_TRUE(entry.contains("\nMimeType=x-scheme-handler/tidewick;\n"));
  EXPECT_TRUE(entry.contains(" %u\n"));
  // The full text is compared, so the user's own lines are checked along with the new one.
  EXPECT_EQ(readAll(list),
            "[Default Applications]\nx-scheme-handler/tidewick=com.quorvane.tidewick.desktop;\n"
            "text/html=firefox.desktop;\n\n[Added Associations]\na/b=c.desktop;\n");

  EXPECT_EQ(runTool(home, tool("xdg-mime"), {"query", "default", "x-scheme-handler/tidewick"}),
            "com.quorvane.tidewick.desktop");
  EXPECT_EQ(runTool(home, tool("desktop-file-validate"), {entryPath}), "");

  std::unique_ptr<QProcess> open(desktopTool(home, tool("gio"), {"open", "tidewick://auth?code=C1&state=a%20b"}));
  EXPECT_TRUE(open->waitForFinished(120000));
  // The end of "gio open" does not mean that the program it launched has finished, so the result
  // is polled for. The shell creates the file before printf writes to it, which is why the size is
  // tested and not mere existence.
  EXPECT_TRUE(spinUntil([&] { return QFileInfo(seen).size() > 0; })) << open->readAllStandardError().constData();
  // The "%20" has to arrive undecoded, and the "&" must not have been read by a shell.
  EXPECT_EQ(QString::fromUtf8(readAll(seen)), program + "|tidewick://auth?code=C1&state=a%20b|1");

  // A second registration changes nothing.
  const QDateTime written = QFileInfo(list).lastModified();
  // The modification time is the probe: it stays the same only if the list is not written again,
  // even with identical bytes.
  ASSERT_TRUE(WebAuth::registerCallbackHandler(QFile::encodeName(program)));
  EXPECT_EQ(QFileInfo(list).lastModified(), written);
  // Ownership rests on the marker key. Declaring the scheme is not enough, since an entry made by
  // someone else may do that too.
  EXPECT_TRUE(WebAuth::isOwnRegistration({{WebAuth::kRegisteredKey, "true"}}));
  EXPECT_FALSE(WebAuth::isOwnRegistration({{"MimeType", "x-scheme-handler/tidewick;"}}));
}

TEST(WebAuthHandler, RefusalsWriteNothingOfTheList) {
  struct Case {
    const char* name;
    QByteArray program;
    const char* blocked;  // a folder of the temporary home made a plain file
  };
  // The first two cases are refused for the path itself, the last two because a plain file stands
  // where a folder is needed. A line break would otherwise start a new line in the entry.
  const Case cases[] = {
      {"a line break in the path", "/opt/tide\nwick/tidewick", nullptr},
      {"a path that is not UTF-8", "/opt/tide\xffwick/tidewick", nullptr},
      {"no applications folder can be made", "/usr/bin/tidewick", "data"},
      {"the list's folder is a file", "/usr/bin/tidewick", "config"},
  };
  for (const Case& c : cases) {
    TempHome home;
    // The plain file has to be in place before the registration, so that making a folder of that
    // name, or one below it, fails.
    if (c.blocked) {
      ASSERT_TRUE(writeFile(home.path() + '/' + c.blocked, "x"));
    }
    EXPECT_FALSE(WebAuth::registerCallbackHandler(c.program)) << c.name;
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/config/mimeapps.list")) << c.name;
  }
}

// A FIFO where the list or an entry belongs is never opened in a way that waits for a writer:
// the registration answers at once, naming the file in the way when it cannot go on, and the
// FIFO stays as it was.
TEST(WebAuthHandler, AFifoInPlaceOfAFileAnswersAtOnce) {
  struct Case {
    const char* name;
    QStringList fifos;  // under the temporary home
    bool registers;
    QString problem;  // "HOME" stands for the temporary home
  };
  // One blocked entry is not fatal, because the handler can take its second id. With both blocked
  // the registration fails but leaves the problem text empty; only the list is named as being in
  // the way.
  const Case cases[] = {
      {"the list", {"/config/mimeapps.list"}, false, "HOME/config/mimeapps.list is not a regular file"},
      {"the handler's own entry", {"/data/applications/com.quorvane.tidewick.desktop"}, true, ""},
      {"both entries",
       {"/data/applications/com.quorvane.tidewick.desktop", "/data/applications/com.quorvane.tidewick.signin.desktop"},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ASSERT_TRUE(QDir().mkpath(home.path() + "/config"));
    ASSERT_TRUE(QDir().mkpath(home.path() + "/data/applications"));
    // The FIFOs are kept in the same order as the case's paths, so one index serves both, and they
    // live until the pass ends so that they can be questioned after the calls.
    std::vector<std::unique_ptr<Fifo>> fifos;
    for (const QString& f : c.fifos) {
      fifos.push_back(std::make_unique<Fifo>(home.path() + f));
      ASSERT_TRUE(fifos.back()->made());
    }
    // Runs on a thread of its own. The problem text starts as "unset", so an empty result shows
    // that the call cleared it.
    auto answer = std::async(std::launch::async, [] {
      QString problem = "unset";
      const bool ok = WebAuth::registerCallbackHandler("/usr/bin/tidewick", &problem);
      // The desktop's answer, which the sign-in asks first, reads the same files.
      (void)platform::DesktopEntry::defaultHandler("x-scheme-handler/tidewick");
      return std::make_tuple(ok, problem);
    });
    // Waits for both calls to end. The checks on the FIFOs must come after this, or they could
    // miss a read that is still to come.
    const auto [ok, problem] = answer.get();
    EXPECT_EQ(ok, c.registers);
    // The temporary folder differs from run to run, so the placeholder is filled in on a copy of
    // the expected text.
    EXPECT_EQ(problem, QString(c.problem).replace("HOME", home.path()));
    for (size_t i = 0; i < fifos.size(); ++i) {
      EXPECT_FALSE(fifos[i]->rescued()) << "a read waited on " << c.fifos[int(i)].toStdString();
      // lstat neither opens the file nor follows a link, so this check cannot block on the FIFO,
      // and a link put in its place would be noticed.
      struct stat st {};
      EXPECT_TRUE(::lstat(QFile::encodeName(home.path() + c.fifos[int(i)]).constData(), &st) == 0 &&
                  S_ISFIFO(st.st_mode))
          << c.fifos[int(i)].toStdString() << " was replaced";
    }
  }
}

// The handler entry never lands on an entry it did not write: a launcher the user made under
// the application's id, a dotfile-managed link, or an installed entry the id would hide each
// stay as they were, and the handler takes an id of its own. An entry it wrote is rewritten.
TEST(WebAuthHandler, LeavesEntriesItDidNotWriteAlone) {
  // The launcher has no marker line while the next text has one. That line is what tells an entry
  // the handler may rewrite from one it must leave.
  const QByteArray launcher = "[Desktop Entry]\nType=Application\nName=My Tidewick\nExec=/opt/tw/tidewick\n";
  const QByteArray marked = QByteArray("[Desktop Entry]\nType=Application\nName=Tidewick\nExec=/old/tidewick %u\n") +
                            WebAuth::kRegisteredKey + "=true\n";
  // Where the entry is expected to end up: under the application's id, under the separate sign-in
  // id, or nowhere because the registration is refused.
  enum class At { Own, Handler, None };
  struct Case {
    const char* name;
    // The first folder is the user's applications folder. The second is a tree outside it, whose
    // "share" folder serves as the system data folder during the call.
    std::function<void(const QString& apps, const QString& elsewhere)> setup;
    At lands;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const QString&, const QString&) {}, At::Own},
      {"its own earlier entry",
       [&](const QString& apps, const QString&) { writeFile(apps + "/com.quorvane.tidewick.desktop", marked); },
       At::Own},
      {"the user's own launcher",
       [&](const QString& apps, const QString&) { writeFile(apps + "/com.quorvane.tidewick.desktop", launcher); },
       At::Handler},
      {"a link to a marked entry",
       [&](const QString& apps, const QString& elsewhere) {
         // The link's target carries the marker, yet the id still counts as taken: writing through
         // the link would change the user's managed file, and replacing it would lose the link.
         writeFile(elsewhere + "/dotfiles/tidewick.desktop", marked);
         // Making a link does not create its parent folder, so the folder has to exist first.
         QDir().mkpath(apps);
         QFile::link(elsewhere + "/dotfiles/tidewick.desktop", apps + "/com.quorvane.tidewick.desktop");
       },
       At::Handler},
      {"a dangling link",
       [&](const QString& apps, const QString& elsewhere) {
         QDir().mkpath(apps);
         // The target is never made. An existence test that follows links would call this id free.
         QFile::link(elsewhere + "/nowhere.desktop", apps + "/com.quorvane.tidewick.desktop");
       },
       At::Handler},
      {"an installed entry of the id",
       [&](const QString&, const QString& elsewhere) {
         // Nothing lies in the user's own folder here, but an entry of the same id written there
         // would hide this one.
         writeFile(elsewhere + "/share/applications/com.quorvane.tidewick.desktop", launcher);
       },
       At::Handler},
      {"both ids taken",
       [&](const QString& apps, const QString& elsewhere) {
         // The launcher holds the first id and a link holds the second, so there is nowhere left
         // to write.
         writeFile(apps + "/com.quorvane.tidewick.desktop", launcher);
         writeFile(elsewhere + "/dotfiles/signin.desktop", marked);
         QFile::link(elsewhere + "/dotfiles/signin.desktop", apps + "/com.quorvane.tidewick.signin.desktop");
       },
       At::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // A null value means the variable was unset and an empty one that it was set to nothing; the
    // restore below keeps the two apart.
    const QByteArray savedDirs = qgetenv("XDG_DATA_DIRS");
    setenv("XDG_DATA_DIRS", qPrintable(home.path() + "/elsewhere/share"), 1);
    const QString apps = home.path() + "/data/applications";
    const QString elsewhere = home.path() + "/elsewhere";
    c.setup(apps, elsewhere);
    // Maps each path to its content, or to "-> target" for a link, so replacing a link with a file
    // of the same content still counts as a change. QDir::System is needed for dangling links to
    // be listed. Folders that do not exist add nothing.
    const auto snapshot = [&] {
      QMap<QString, QByteArray> files;
      for (const QString& dir : {apps, elsewhere + "/dotfiles", elsewhere + "/share/applications"})
        for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
          files.insert(f.filePath(), f.isSymLink() ? "-> " + f.symLinkTarget().toUtf8() : readAll(f.filePath()));
      return files;
    };
    const auto before = snapshot();
    const bool ok = WebAuth::registerCallbackHandler("/usr/bin/tidewick");
    // Restored before the checks, since a failed ASSERT leaves the test at once and would carry
    // the changed variable into later tests.
    if (savedDirs.isNull()) unsetenv("XDG_DATA_DIRS");
    else setenv("XDG_DATA_DIRS", savedDirs.constData(), 1);
    const auto after = snapshot();
    const QString id = c.lands == At::Own ? "com.quorvane.tidewick.desktop" : "com.quorvane.tidewick.signin.desktop";
    // Only files that were there before are compared, so a new entry is no failure. The one file
    // allowed to change is the entry at the expected id, and in the refused case not even that. A
    // deleted file reads as empty and so fails.
    for (auto it = before.begin(); it != before.end(); ++it) {
      if (c.lands == At::None || it.key() != apps + '/' + id) {
        EXPECT_EQ(after.value(it.key()), it.value()) << it.key().toStdString() << " was changed";
      }
    }
    // A refusal must leave no list behind, as it would name an entry that was not written.
    if (c.lands == At::None) {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(QFileInfo::exists(home.path() + "/config/mimeapps.list"));
      continue;
    }
    ASSERT_TRUE(ok);
    const QString path = apps + '/' + id;
    // The entry must be a file of its own, not something written through a link.
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    const QByteArray entry = readAll(path);
    EXPECT_TRUE(entry.contains("Exec=/usr/bin/tidewick %u\n")) << entry.constData();
    EXPECT_TRUE(entry.contains(QByteArray(WebAuth::kRegisteredKey) + "=true\n"));
    // The list must name the id that was really used, or the scheme would point at the user's
    // launcher.
    EXPECT_EQ(readAll(home.path() + "/config/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/tidewick=" + id.toUtf8() + ";\n");
  }
}

// The scheme's handler as the desktop names it, judged by GIO itself (`gio mime`) on the same
// folders: an entry that only declares the scheme routes nothing until update-desktop-database
// has listed it in the folder's cache.
TEST(DesktopEntry, DefaultHandlerIsWhatGIONames) {
  const QString gio = tool("gio"), updateDatabase = tool("update-desktop-database");
  // Without either tool there is nothing to judge by, so the test ends here.
  ASSERT_FALSE(gio.isEmpty() || updateDatabase.isEmpty());
  const QString type = "x-scheme-handler/tidewick";
  // The program is "sh", which can be found on PATH; GIO passes over an entry whose program is
  // missing, as a later case shows.
  const QByteArray declares =
      "[Desktop Entry]\nType=Application\nName=T\nExec=sh -c true %u\nMimeType=" + type.toUtf8() + ";\n";
  // Declares no type, so only a line in the user's list can connect it to the scheme.
  const QByteArray plain = "[Desktop Entry]\nType=Application\nName=T\nExec=sh\n";
  const QByteArray noProgram =
      "[Desktop Entry]\nType=Application\nName=T\nExec=\"/no/such program\" %u\n"
      "MimeType=" +
      type.toUtf8() + ";\n";
  using Paths = std::function<void(const QString& user, const QString& system, const QString& config)>;
  // Builds the folder's cache from the entries present at that moment, so each case writes its
  // entries before calling this.
  const auto cache = [&](const QString& folder) {
    QProcess p;
    p.start(updateDatabase, {"-q", folder});
    EXPECT_TRUE(p.waitForFinished(120000) && p.exitCode() == 0) << p.readAllStandardError().toStdString();
  };
  struct Case {
    const char* name;
    Paths setup;
    QString handler;  // the id GIO names, empty for none
  };
  const Case cases[] = {
      {"an entry that declares the scheme, no cache",
       [&](const QString& user, const QString&, const QString&) { writeFile(user + "/a.desktop", declares); },
       {}},
      {"the same entry in the cache",
       [&](const QString& user, const QString&, const QString&) {
         writeFile(user + "/a.desktop", declares);
         cache(user);
       },
       "a.desktop"},
      {"a system entry in its folder's cache",
       [&](const QString&, const QString& system, const QString&) {
         // An entry in a subfolder has the folder's name in its id, joined by a dash:
         // "sub/b.desktop" becomes "sub-b.desktop".
         writeFile(system + "/sub/b.desktop", declares);
         cache(system);
       },
       "sub-b.desktop"},
      {"a default in the user's list, no cache",
       [&](const QString& user, const QString&, const QString& config) {
         writeFile(user + "/a.desktop", plain);
         // The value has no closing semicolon here, and the entry must be found all the same.
         writeFile(config + "/mimeapps.list", "[Default Applications]\n" + type.toUtf8() + "=a.desktop\n");
       },
       "a.desktop"},
      {"a default that names nothing falls to the cache",
       [&](const QString& user, const QString&, const QString& config) {
         writeFile(user + "/a.desktop", declares);
         cache(user);
         // The list names an entry that does not exist, so the lookup has to go on to the cache
         // instead of ending with no handler.
         writeFile(config + "/mimeapps.list", "[Default Applications]\n" + type.toUtf8() + "=gone.desktop;\n");
       },
       "a.desktop"},
      {"an added association",
       [&](const QString& user, const QString&, const QString& config) {
         writeFile(user + "/a.desktop", plain);
         writeFile(config + "/mimeapps.list", "[Added Associations]\n" + type.toUtf8() + "=a.desktop;\n");
       },
       "a.desktop"},
      {"a removed association",
       [&](const QString& user, const QString&, const QString& config) {
         writeFile(user + "/a.desktop", declares);
         cache(user);
         // The cache still lists the entry, but the user's removal outranks it.
         writeFile(config + "/mimeapps.list", "[Removed Associations]\n" + type.toUtf8() + "=a.desktop;\n");
       },
       {}},
      {"a cached entry whose program is missing",
       [&](const QString& user, const QString&, const QString&) {
         writeFile(user + "/a.desktop", noProgram);
         cache(user);
       },
       {}},
      {"a system entry the user's own entry of that id hides",
       [&](const QString& user, const QString& system, const QString&) {
         writeFile(system + "/a.desktop", declares);
         cache(system);
         // The user's entry of the same id takes the system one's place and declares no type, so
         // the system folder's cache no longer leads to a handler.
         writeFile(user + "/a.desktop", plain);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    const QString user = home.path() + "/data/applications", system = home.path() + "/system/applications",
                  config = home.path() + "/config";
    QDir().mkpath(user);
    QDir().mkpath(system);
    QDir().mkpath(config);
    c.setup(user, system, config);
    QProcessEnvironment env;
    // The current desktop is passed on because GIO also reads lists named after it, and the call
    // made in this process sees the same value.
    for (const char* v : {"PATH", "XDG_CURRENT_DESKTOP"})
      if (qEnvironmentVariableIsSet(v)) env.insert(v, qEnvironmentVariable(v));
    // Keeps GIO's output untranslated, since the pattern below matches English words.
    env.insert("LC_ALL", "C");
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("XDG_DATA_DIRS", home.path() + "/system");
    env.insert("XDG_CONFIG_DIRS", home.path() + "/etc");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(gio, {"mime", type});
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString said = QString::fromUtf8(p.readAllStandardOutput());
    const auto named = QRegularExpression("Default application for .*: (\\S+)").match(said);
    // GIO is held to the table first, which shows that the expected value is right before the
    // code's own answer is compared with it. With no match the result is an empty string, equal to
    // the empty handler.
    EXPECT_EQ(named.hasMatch() ? named.captured(1) : QString(), c.handler) << said.toStdString();

    const QByteArray savedData = qgetenv("XDG_DATA_DIRS"), savedConfig = qgetenv("XDG_CONFIG_DIRS");
    setenv("XDG_DATA_DIRS", qPrintable(home.path() + "/system"), 1);
    setenv("XDG_CONFIG_DIRS", qPrintable(home.path() + "/etc"), 1);
    const auto found = DesktopEntry::defaultHandler(type);
    // Both variables go back before the last check, each unset again if it was unset before.
    for (const auto& [name, saved] :
         {std::pair{"XDG_DATA_DIRS", savedData}, std::pair{"XDG_CONFIG_DIRS", savedConfig}}) {
      if (saved.isNull()) unsetenv(name);
      else setenv(name, saved.constData(), 1);
    }
    // GIO gives an id but the code returns a file path, so the id is turned back into one:
    // "sub-b.desktop" loses its first four characters and becomes "sub/b.desktop" in the system
    // folder. The other ids in the table lie in the user's folder.
    const QString root = c.handler.startsWith("sub-") ? system + "/sub/" + c.handler.mid(4) : user + '/' + c.handler;
    EXPECT_EQ(found.value_or(QString()), c.handler.isEmpty() ? QString() : root);
  }
}

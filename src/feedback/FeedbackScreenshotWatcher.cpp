/*
 * Notices fresh still pictures in two folders and reports them through onScreenshot if the
 * application was in front. start() notes the starting time and calls arm(), which adds the folder
 * watches that are missing and runs again when a folder comes or goes. Names reach consider() from
 * file events or from a scan of a folder newly under watch, and fire() limits how often the
 * callback runs. Focus changes are noted separately in active_ and resignedAt_, which are checked
 * before a picture is looked at.
 */
#include "feedback/FeedbackScreenshotWatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimeZone>
#include <cerrno>

#include "platform/FileWatch.h"
#include "platform/FrontApp.h"
#include "platform/Paths.h"

namespace {
using platform::FileWatch;
// A file counts when it is closed after writing or moved in; its creation alone does not, as its
// content may still be on the way.
constexpr uint32_t kFileEvents = FileWatch::ClosedWritten | FileWatch::MovedIn;
constexpr uint32_t kSelfEvents = FileWatch::SelfDeleted | FileWatch::SelfMoved;

// The birth time where the filesystem keeps one, else the last change; nothing when the entry
// is gone or is not a regular file (a link, a pipe, a folder).
// Nanoseconds since 1970.
std::optional<qint64> regularFileBorn(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  struct statx sx {};
  // AT_SYMLINK_NOFOLLOW describes a link itself, so the type check below turns it away whatever it
  // points to.
  if (::statx(AT_FDCWD, p.constData(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &sx) != 0)
    return std::nullopt;
  if (!S_ISREG(sx.stx_mode)) return std::nullopt;
  // stx_mask tells which fields were really filled in; asking for a birth time does not mean the
  // filesystem has one.
  const statx_timestamp t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

FeedbackScreenshotWatcher::FeedbackScreenshotWatcher(QObject* parent, bool followsApplication, FeedbackClock clock)
    : QObject(parent), followsApplication_(followsApplication), clock_(std::move(clock)) {}

FeedbackScreenshotWatcher::~FeedbackScreenshotWatcher() = default;

QString FeedbackScreenshotWatcher::picturesFolder() { return platform::Paths::picturesFolder(); }

QString FeedbackScreenshotWatcher::screenshotsFolder() { return picturesFolder() + QStringLiteral("/Screenshots"); }

bool FeedbackScreenshotWatcher::nameCounts(const QString& name, bool inScreenshots) {
  if (name.isEmpty() || name.startsWith(u'.')) return false;
  // Still pictures only; GIFs and videos are recordings.
  static const QStringList kStill = {"png", "jpg", "jpeg", "webp", "avif", "jxl", "tif", "tiff", "bmp"};
  const qsizetype dot = name.lastIndexOf(u'.');
  // dot is -1 for a name without an extension. "Screenshot 1.PNG" passes in both folders,
  // "view.png" in Screenshots alone, and "clip.gif" in neither.
  if (dot <= 0 || !kStill.contains(name.mid(dot + 1).toLower())) return false;
  return inScreenshots || name.startsWith(QLatin1String("Screenshot"), Qt::CaseInsensitive);
}

void FeedbackScreenshotWatcher::start() {
  if (started_) return;
  started_ = true;
  // Taken before the first scan, so that consider() can turn away pictures that were there
  // already.
  startedAtNs_ = clock_.fileTimeNowNs();
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (gui && followsApplication_) {
    active_ = gui->applicationState() == Qt::ApplicationActive;
    connect(gui, &QGuiApplication::applicationStateChanged, this, &FeedbackScreenshotWatcher::applicationStateChanged);
  }
  if (ownerPID) {
    connect(&platform::FrontApp::shared(), &platform::FrontApp::changed, this,
            &FeedbackScreenshotWatcher::ownerFrontChanged);
    active_ = activeNow();
  }
  files_ = new FileWatch(this);
  if (!files_->valid()) return;
  files_->onChanges = [this](const std::vector<FileWatch::Change>& changes) { readEvents(changes); };
  pictures_.path = picturesFolder();
  screenshots_.path = screenshotsFolder();
  arm();
}

int FeedbackScreenshotWatcher::watch(const QString& path, uint32_t mask) { return files_->add(path, mask, true); }

// Watches each folder that exists; a missing one is waited for through its parent (for the
// Screenshots folder, the Pictures folder itself), and looked through once when it appears.
void FeedbackScreenshotWatcher::arm() {
  if (!files_ || !files_->valid()) return;
  if (pictures_.wd < 0) {
    // Created is asked for here so that a Screenshots folder made later is noticed and arm() runs
    // again.
    pictures_.wd = watch(pictures_.path, kFileEvents | kSelfEvents | FileWatch::Created);
    if (pictures_.wd >= 0) {
      if (parent_.wd >= 0) files_->remove(parent_.wd);
      parent_.wd = -1;
      // Files that landed before the watch raise no event, so the folder is looked through once.
      // The watch comes first, so nothing falls between the two.
      scan(pictures_.path, false);
    } else if (parent_.wd < 0) {
      parent_.path = QFileInfo(pictures_.path).path();
      parent_.wd = watch(parent_.path, FileWatch::Created | FileWatch::MovedIn);
    }
  }
  // Screenshots lies inside Pictures, so its watch is tried once the outer one holds.
  if (screenshots_.wd < 0 && pictures_.wd >= 0) {
    screenshots_.wd = watch(screenshots_.path, kFileEvents | kSelfEvents);
    if (screenshots_.wd >= 0) scan(screenshots_.path, true);
  }
}

void FeedbackScreenshotWatcher::scan(const QString& folder, bool inScreenshots) {
  if (!started_) return;
  const QStringList names = QDir(folder).entryList(QDir::Files | QDir::System | QDir::Hidden);
  if (names.isEmpty() || !capturedWhileActive()) return;
  for (const QString& name : names)
    if (consider(folder, name, inScreenshots)) return;
}

void FeedbackScreenshotWatcher::readEvents(const std::vector<FileWatch::Change>& batch) {
  bool overflow = false;
  // Found out ahead of the main loop, which still has to handle the folder changes of a batch
  // whose files will be dropped.
  for (const FileWatch::Change& s : batch) overflow = overflow || (s.events & FileWatch::Overflow);
  bool rearm = false;
  std::vector<std::pair<QString, bool>> files;
  for (const FileWatch::Change& s : batch) {
    const int wd = s.watch;
    if (s.events & FileWatch::Ended) {
      // The folder went away (removed, moved, unmounted): wait for it to come back.
      if (wd == pictures_.wd) {
        pictures_.wd = -1;
        // Screenshots sits inside the folder that went away, so its watch no longer stands for the
        // path and arm() has to set it anew.
        if (screenshots_.wd >= 0) files_->remove(screenshots_.wd);
        screenshots_.wd = -1;
      }
      if (wd == screenshots_.wd) screenshots_.wd = -1;
      if (wd == parent_.wd) parent_.wd = -1;
      rearm = true;
      continue;
    }
    if (s.events & kSelfEvents) continue;
    if (s.events & FileWatch::IsFolder) {
      rearm = rearm || (wd == pictures_.wd && s.name == u"Screenshots") ||
              (wd == parent_.wd && s.name == QFileInfo(pictures_.path).fileName());
      continue;
    }
    if (!(s.events & kFileEvents)) continue;
    if (wd == pictures_.wd) files.push_back({s.name, false});
    else if (wd == screenshots_.wd) files.push_back({s.name, true});
  }
  // Comes before the checks below, so the folders are watched again even when the files of this
  // batch are not considered.
  if (rearm) arm();
  // An overflow loses events: the batch is dropped rather than guessed at.
  if (overflow || files.empty() || !capturedWhileActive()) return;
  for (const auto& [name, inScreenshots] : files)
    if (consider(inScreenshots ? screenshots_.path : pictures_.path, name, inScreenshots)) return;
}

bool FeedbackScreenshotWatcher::consider(const QString& folder, const QString& name, bool inScreenshots) {
  if (!nameCounts(name, inScreenshots)) return false;
  const auto born = regularFileBorn(folder + u'/' + name);
  if (!born || *born < startedAtNs_) return false;
  // Both times are in milliseconds: a file born at 100000 and seen at 103000 has an age of 3000
  // and passes. An age down to -2000 passes too, for a file time slightly ahead of the wall clock.
  const qint64 ageMs = clock_.wallNow().toMSecsSinceEpoch() - *born / 1000000;
  if (ageMs < -2000 || ageMs > 15000) return false;
  fire();
  // True even if fire() held back, as a further picture from the same pass would meet the same
  // gap.
  return true;
}

void FeedbackScreenshotWatcher::fire() {
  const qint64 now = clock_.monotonicMs();
  // A call held back leaves lastFired_ alone, so a steady stream still gets through: with pictures
  // at 0, 3, 6 and 9 s, those at 0 and 6 fire.
  if (lastFired_ && now - *lastFired_ <= kFireGapMs) return;
  lastFired_ = now;
  if (onScreenshot) onScreenshot();
}

bool FeedbackScreenshotWatcher::activeNow() const {
  if (!ownerPID) return active_;
  // Wayland and offscreen sessions show nobody in front: the host never counts as there.
  const auto front = platform::FrontApp::shared().frontPid();
  return front && *front == *ownerPID;
}

bool FeedbackScreenshotWatcher::capturedWhileActive() const {
  if (ownerPID ? activeNow() : active_) return true;
  // The file may land after the focus has gone, so a loss up to 10000 ms old still counts. Before
  // a first loss resignedAt_ is empty and nothing is excused.
  return resignedAt_ && clock_.monotonicMs() - *resignedAt_ <= kActiveWindowMs;
}

void FeedbackScreenshotWatcher::applicationStateChanged(Qt::ApplicationState state) {
  if (ownerPID) return;
  const bool active = state == Qt::ApplicationActive;
  // Stamped on the step out of the active state alone, so a later change between two inactive
  // states does not lengthen the window.
  if (active_ && !active) resignedAt_ = clock_.monotonicMs();
  active_ = active;
}

void FeedbackScreenshotWatcher::ownerFrontChanged() {
  // active_ still holds the earlier state here; the comparison needs both, so it is updated
  // afterwards.
  const bool active = activeNow();
  if (active_ && !active) resignedAt_ = clock_.monotonicMs();
  active_ = active;
  if (!active && onOwnerResigned) onOwnerResigned();
}

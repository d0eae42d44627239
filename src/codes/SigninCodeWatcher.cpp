#include "codes/SigninCodeWatcher.h"

#include <QCoreApplication>
#include <QTimer>
#include <iterator>

#include "codes/CodeBridge.h"
#include "codes/CodeExtractor.h"
#include "platform/FileWatch.h"
#include "platform/SerialQueue.h"

namespace codes {
namespace {

const QString kDatabase = QStringLiteral("chat.db");
const QString kWal = QStringLiteral("chat.db-wal");

using platform::FileWatch;
constexpr uint32_t kFileEvents = FileWatch::Modified | FileWatch::SelfDeleted | FileWatch::SelfMoved;
constexpr uint32_t kFolderEvents = FileWatch::Created | FileWatch::MovedIn | FileWatch::MovedOut | FileWatch::Deleted;

// Waits before each further early turn that found nothing new.
constexpr int kBackOffMs[] = {5, 15, 40, 100};

CodeBridge::MessagesState stateFor(MessagesDB::Access a) {
  switch (a) {
    case MessagesDB::Access::granted: return CodeBridge::MessagesState::granted;
    case MessagesDB::Access::needsFullDiskAccess: return CodeBridge::MessagesState::needsFullDiskAccess;
    case MessagesDB::Access::noMessages:
    case MessagesDB::Access::busy: return CodeBridge::MessagesState::off;
  }
  return CodeBridge::MessagesState::off;
}

}  // namespace

SigninCodeWatcher::SigninCodeWatcher(CodeBridge& bridge, QString folder, Clock now, int quickDelayMs)
    : bridge_(bridge),
      folder_(std::move(folder)),
      now_(now ? std::move(now) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      quickDelayMs_(quickDelayMs),
      queue_(std::make_unique<platform::SerialQueue>(QStringLiteral("com.quorvane.tidewick.codes.watch"))) {}

SigninCodeWatcher::~SigninCodeWatcher() {
  *alive_ = false;
  queue_->sync([this] {
    // A quick turn already due may still run before the queue goes: it must not watch again.
    closing_ = true;
    delete timer_;
    timer_ = nullptr;
    delete early_;
    early_ = nullptr;
    unwatchFiles();
  });
  queue_.reset();
}

void SigninCodeWatcher::setEnabled(bool on) {
  queue_->async([this, on] {
    enabled_ = on;
    cursor_.reset();
    reschedule();
    tick();
  });
}

void SigninCodeWatcher::setFast(bool on) {
  queue_->async([this, on] {
    if (fast_ == on) return;
    fast_ = on;
    reschedule();
  });
}

void SigninCodeWatcher::setIntervals(int slowMs, int fastMs) {
  queue_->async([this, slowMs, fastMs] {
    slowMs_ = slowMs;
    fastMs_ = fastMs;
    if (timer_) reschedule();
  });
}

void SigninCodeWatcher::recheck() {
  queue_->async([this] { tick(); });
}

void SigninCodeWatcher::reschedule() {
  delete timer_;
  timer_ = nullptr;
  if (!enabled_) return;
  timer_ = new QTimer(queue_->context());
  // A coarse timer may fire a little late, as a timer with leeway would.
  timer_->setTimerType(Qt::CoarseTimer);
  timer_->setInterval(fast_ ? fastMs_ : slowMs_);
  QObject::connect(timer_, &QTimer::timeout, queue_->context(), [this] { tick(); });
  timer_->start();
}

bool SigninCodeWatcher::tick() {
  if (closing_) return false;
  if (!enabled_) {
    unwatchFiles();
    bridge_.setMessages(CodeBridge::MessagesState::off);
    return false;
  }
  const MessagesDB::Access access = MessagesDB::access(folder_);
  // Held locked by another program: nothing learnt, so nothing changes until the next turn.
  if (access == MessagesDB::Access::busy) return false;
  if (onAccess) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      auto hook = onAccess;
      QMetaObject::invokeMethod(
          app,
          [hook, access, alive = alive_] {
            if (*alive) hook(access);
          },
          Qt::QueuedConnection);
    }
  }
  if (access != MessagesDB::Access::granted) {
    unwatchFiles();
    bridge_.setMessages(stateFor(access));
    return false;
  }
  bridge_.setMessages(CodeBridge::MessagesState::granted);
  if (!files_) watchFiles();

  if (!cursor_) {
    cursor_ = MessagesDB::cursor(now_().addSecs(-lookBackSeconds), folder_);
    if (!cursor_) return false;
  }
  const auto texts = MessagesDB::incoming(*cursor_, rowsPerTurn, folder_);
  if (!texts) return false;
  for (const IncomingText& t : *texts) {
    cursor_ = t.rowid;
    const auto found = CodeExtractor::extract(t.text, t.sender);
    if (!found) continue;
    bridge_.offer(SigninCode{CodeExtractor::id(t.guid, t.rowid), found->code, found->from, t.date, std::nullopt});
  }
  return !texts->empty();
}

// One watch set holds the watches on chat.db, chat.db-wal and their folder; the folder's
// watch catches a -wal file that Messages creates later.
void SigninCodeWatcher::watchFiles() {
  unwatchFiles();
  files_ = new FileWatch(queue_->context());
  if (!files_->valid()) {
    unwatchFiles();
    return;
  }
  files_->add(folder_, kFolderEvents, true);
  watchFile(kDatabase);
  watchFile(kWal);
  files_->onChanges = [this](const std::vector<FileWatch::Change>& changes) { fileEvents(changes); };
}

void SigninCodeWatcher::watchFile(const QString& name) {
  // A file that is not there is skipped; the folder's watch tells when it appears.
  files_->add(folder_ + '/' + name, kFileEvents);
}

void SigninCodeWatcher::unwatchFiles() {
  delete files_;
  files_ = nullptr;
}

void SigninCodeWatcher::fileEvents(const std::vector<FileWatch::Change>& changes) {
  bool gone = false, changed = false;
  QStringList appeared;
  for (const FileWatch::Change& c : changes) {
    if (c.events & FileWatch::Ended) continue;
    if (!c.name.isEmpty()) {
      if (c.name != kDatabase && c.name != kWal) continue;
      if (c.events & (FileWatch::Created | FileWatch::MovedIn)) appeared << c.name;
      if (c.events & (FileWatch::Deleted | FileWatch::MovedOut)) gone = gone || c.name == kDatabase;
      changed = true;
    } else {
      if (c.events & (FileWatch::SelfDeleted | FileWatch::SelfMoved)) gone = true;
      changed = true;
    }
  }
  if (gone) {
    // Watches are added again by the next turn that has access.
    unwatchFiles();
  } else {
    for (const QString& name : appeared) watchFile(name);
  }
  if (changed) soon();
}

// The first event of a burst schedules the quick turn, which reads whatever the burst has
// committed by then. The first event comes with the first write to the -wal file, before the
// commit is visible, so early turns also run once the events pause and, while they find
// nothing new, again on a growing back-off that ends well inside the quick turn's bound.
void SigninCodeWatcher::soon() {
  if (!pending_) {
    pending_ = true;
    queue_->after(quickDelayMs_, [this] {
      pending_ = false;
      if (tick() && early_) early_->stop();
    });
  }
  retries_ = 0;
  early(settleMs);
}

void SigninCodeWatcher::early(int ms) {
  if (!early_) {
    early_ = new QTimer(queue_->context());
    early_->setSingleShot(true);
    early_->setTimerType(Qt::PreciseTimer);
    QObject::connect(early_, &QTimer::timeout, queue_->context(), [this] { earlyTurn(); });
  }
  early_->start(ms);
}

void SigninCodeWatcher::earlyTurn() {
  if (tick() || !files_ || retries_ >= int(std::size(kBackOffMs))) return;
  early(kBackOffMs[retries_++]);
}

}  // namespace codes

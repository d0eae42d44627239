// What guarding the code socket costs while other processes of the user run: one admission of
// the genuine browser (connect until its hello arrives, the check included), the check alone,
// and the second look taken before each code line. The genuine browser is a root-owned copy of
// the test stand-in, so this needs root.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "codes/CodeBridge.h"
#include "platform/CodeIdentity.h"
#include "support/RootOwnedFolder.h"

extern char** environ;

namespace {

// `n` sleeping processes of this user, ended and reaped when this goes.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    char sleep[] = "sleep", seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    for (int i = 0; i < n; ++i) {
      pid_t pid = -1;
      if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

int processCount() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9') ++n;
    closedir(d);
  }
  return n;
}

// A root-owned copy of the stand-in and the policy that names it.
struct Genuine {
  RootOwnedFolder folder;
  QString program;
  Genuine() {
    if (folder.valid()) program = folder.install(QStringLiteral(PEER_HELPER), QStringLiteral("ostrel"));
  }
  codes::peer::Policy policy() const {
    codes::peer::Policy p;
    p.requirement = QStringLiteral("path \"%1\" and owner root").arg(program);
    p.hardening = true;
    return p;
  }
  QString why() const { return folder.valid() ? QStringLiteral("could not copy the stand-in") : folder.why(); }
};

// The stand-in started with `args` after its program path; its standard input and output are
// pipes held here.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  Child(const QString& program, const QStringList& args) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) return;
    std::vector<QByteArray> a{QFile::encodeName(program)};
    for (const QString& s : args) a.push_back(s.toUtf8());
    std::vector<char*> av;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};
    pid = fork();
    if (pid == 0) {
      dup2(i[0], 0);
      dup2(o[1], 1);
      execve(av[0], av.data(), env);
      _exit(127);
    }
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  ~Child() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

void BM_Admission(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  Genuine genuine;
  if (genuine.program.isEmpty()) {
    state.SkipWithError(qPrintable(genuine.why()));
    return;
  }
  QTemporaryDir dir;
  codes::CodeBridge bridge(dir.path() + "/support/ostrel-codes.sock", genuine.policy());
  bridge.start();
  Child peer(genuine.program, {bridge.path(), "--driven"});
  for (auto _ : state) {
    char answer[2] = {};
    if (write(peer.in, "x", 1) != 1 || read(peer.out, answer, 2) != 2 || answer[0] != 'a') {
      state.SkipWithError("the genuine peer was not admitted");
      break;
    }
  }
  state.counters["processes"] = processCount();
}

// A connection from the genuine peer, accepted on a plain socket, judged again and again.
void BM_CheckAndSecondLook(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  Genuine genuine;
  if (genuine.program.isEmpty()) {
    state.SkipWithError(qPrintable(genuine.why()));
    return;
  }
  QTemporaryDir dir;
  const QByteArray path = QFile::encodeName(dir.path() + "/s.sock");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  Child peer(genuine.program, {QString::fromUtf8(path), "--hold", "600000"});
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const auto policy = genuine.policy();
  codes::peer::Admission admission;
  const bool secondLook = state.range(1) != 0;
  if (codes::peer::refusal(fd, platform::CodeIdentity::bootTicksNow(), policy, &admission)) {
    state.SkipWithError("the genuine peer was refused");
  } else {
    for (auto _ : state) {
      const bool passes = secondLook ? !codes::peer::recheck({admission}, policy)[0]
                                     : !codes::peer::refusal(fd, platform::CodeIdentity::bootTicksNow(), policy);
      if (!passes) {
        state.SkipWithError("the genuine peer was refused");
        break;
      }
    }
  }
  state.counters["processes"] = processCount();
  close(fd);
  close(listener);
}

}  // namespace

BENCHMARK(BM_Admission)->Arg(0)->Arg(200)->ArgName("sleepers")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckAndSecondLook)
    ->Args({0, 0})
    ->Args({200, 0})
    ->Args({200, 1})
    ->ArgNames({"sleepers", "second_look"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

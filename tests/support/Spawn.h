#pragma once
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <vector>

// A helper program run as a real process with exactly the environment given, its standard
// output collected through a pipe.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  bool traced = false;
};

// With `traced`, the child asks to be traced by this thread before the exec (and prints
// "untraceable" and exits 125 when the system forbids it).
inline Spawned spawnProcess(const QStringList& argv, const QStringList& env, bool traced = false) {
  std::vector<QByteArray> a, e;
  for (const QString& s : argv) a.push_back(s.toUtf8());
  for (const QString& s : env) e.push_back(s.toUtf8());
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  int pipefd[2];
  if (a.empty() || pipe2(pipefd, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has other threads.
    dup2(pipefd[1], 1);
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      (void)!write(1, "untraceable\n", 12);
      _exit(125);
    }
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return {};
  }
  Spawned s{pid, pipefd[0], traced};
  int st = 0;
  // A traced child stops at its exec; let it run.
  if (traced && waitpid(pid, &st, 0) == pid && WIFSTOPPED(st)) ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  return s;
}

// Reads the output until every writer has closed it, then reaps the process (a traced one is
// let through each stop). Answers the output.
inline QByteArray finish(Spawned& s) {
  QByteArray out;
  if (s.out >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(s.out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out.append(buf, n);
    close(s.out);
    s.out = -1;
  }
  while (s.pid > 0) {
    int st = 0;
    if (waitpid(s.pid, &st, 0) != s.pid) break;
    if (WIFEXITED(st) || WIFSIGNALED(st)) break;
    if (WIFSTOPPED(st)) ptrace(PTRACE_CONT, s.pid, nullptr, WSTOPSIG(st) == SIGTRAP ? 0 : WSTOPSIG(st));
  }
  s.pid = -1;
  return out;
}

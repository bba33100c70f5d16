/*
 * Starts the service binary as a child process with its output in files of the work directory,
 * then watches it and ends it. The constructor prepares everything and forks; startAndWait adds
 * polling over HTTP until the service answers. pid_ ties the methods together: waitForExit sets it
 * to -1 once the child is reaped, and the destructor then has nothing left to kill. With a PID
 * namespace of its own, the service runs below a helper process, and pid_ is the helper's.
 */
#include "tests/support/service_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "tests/support/http_client.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_files.h"

namespace uvivi::testing {
namespace {

// A PID namespace alone needs privileges; the second try adds a user namespace, which grants them
// to an ordinary user where the system permits it. The caller itself stays in its old PID
// namespace.
bool enterNewPidNamespace() {
  return ::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
}

// In a forked child: the next child is the first process of a new PID
// namespace and runs `exec`; this one hands it SIGTERM and SIGINT, as a
// container runtime does, and ends with its status. Only calls that are safe
// after a fork.
template <typename Exec>
void runAsFirstOfPidNamespace(Exec exec) {
  if (!enterNewPidNamespace()) ::_exit(124);
  sigset_t handed;
  sigemptyset(&handed);
  sigaddset(&handed, SIGTERM);
  sigaddset(&handed, SIGINT);
  ::sigprocmask(SIG_BLOCK, &handed, nullptr);
  // The signals are blocked before this fork, so one that arrives early stays pending for
  // sigtimedwait. The child unblocks them because the mask survives exec.
  const pid_t first = ::fork();
  if (first < 0) ::_exit(124);
  if (first == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ended with its parent, whose pid the test holds
    ::sigprocmask(SIG_UNBLOCK, &handed, nullptr);
    exec();
  }
  // 10,000,000 ns is 10 ms: the loop notices the end of the child or a signal within about that
  // time.
  const timespec tick{0, 10'000'000};
  for (;;) {
    int status = 0;
    // A service killed by SIGKILL gives 128 + 9 = 137, which waitForExit then sees as an ordinary
    // exit status.
    if (::waitpid(first, &status, WNOHANG) == first) {
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    const int signal = ::sigtimedwait(&handed, nullptr, &tick);
    if (signal > 0) ::kill(first, signal);
  }
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& workDir, Streams streams, int openFileLimit, PidNamespace pids,
                               const Launch& launch)
    : dir_(workDir) {
  // Made before the fork: the child may only make calls that are safe
  // after one.
  std::vector<std::string> argStore = {SERVICE_BINARY};
  argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;  // the launch's first: the first of a name is the one read
  for (const auto& [name, value] : launch.environment) envStore.push_back(name + "=" + value);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
  const bool stalledStderr = streams == Streams::kStalledStderr;
  int pipeFds[2] = {-1, -1};
  if (stalledStderr && ::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The exit statuses mark the step that failed: 126 the directory, 125 the file limit, 124 the
    // namespace or its fork, 127 the exec.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = stalledStderr ? pipeFds[1] : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    // Keeps the test's descriptors below 1024 out of the service, including the pipe's original
    // ends. kClosed starts at 0 and so takes away the standard streams as well.
    for (int fd = streams == Streams::kClosed ? 0 : 3; fd < 1024; ++fd) ::close(fd);
    if (openFileLimit > 0) {
      // Soft and hard limit are equal, so an unprivileged service cannot raise its own.
      const rlimit files{static_cast<rlim_t>(openFileLimit), static_cast<rlim_t>(openFileLimit)};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(125);
    }
    const auto exec = [&argv, &envp] {
      ::execve(SERVICE_BINARY, argv.data(), envp.data());
      ::_exit(127);
    };
    // Does not return, so the plain exec below runs just for the shared namespace.
    if (pids == PidNamespace::kOwn) runAsFirstOfPidNamespace(exec);
    exec();
  }
  if (stalledStderr) {
    ::close(pipeFds[1]);
    // Held open but not read: once the pipe is full, the service's writes to stderr block. Closing
    // this end would make them fail instead.
    stalledPipe_ = pipeFds[0];
  }
}

ServiceProcess::~ServiceProcess() {
  // The check matters: kill with -1 would signal every process the user may signal. When a helper
  // is killed here, the service goes with it through its parent-death signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (stalledPipe_ >= 0) ::close(stalledPipe_);
}

// Gives the exit status, or 128 plus the signal number. Empty means the time ran out or an earlier
// call already collected the status. A zero timeout still checks once.
std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Reads the whole file again on each pass, so text written before the call counts too. A zero
// timeout returns false without looking.
bool ServiceProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ServiceProcess::stdoutText() const { return readFile(dir_ + "/stdout.txt"); }
std::string ServiceProcess::stderrText() const { return readFile(dir_ + "/stderr.txt"); }

std::unique_ptr<ServiceProcess> ServiceProcess::startAndWait(const std::string& workDir, Streams streams,
                                                             int openFileLimit, PidNamespace pids) {
  return waitUntilAnswering(std::make_unique<ServiceProcess>(workDir, streams, openFileLimit, pids), 8201);
}

std::unique_ptr<ServiceProcess> ServiceProcess::startAndWait(const std::string& workDir, const Launch& launch) {
  return waitUntilAnswering(std::make_unique<ServiceProcess>(workDir, launch), launch.port);
}

// Makes 500 tries 10 ms apart, about 5 s when connections are refused at once. A reply with any
// status counts as an answer. On failure the test is marked failed, but the process is still
// returned, so the pointer is not null.
std::unique_ptr<ServiceProcess> ServiceProcess::waitUntilAnswering(std::unique_ptr<ServiceProcess> p, int port) {
  HttpClient client("127.0.0.1", port);
  for (int i = 0; i < 500; ++i) {
    if (client.Get("/allStatus")) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "service not answering: " << p->stderrText();
  return p;
}

bool ServiceProcess::canMakePidNamespace() {
  // Tried in a child because a successful unshare would send the test's own later children into
  // the new namespace.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(enterNewPidNamespace() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Linux lists one directory per thread there. The result is 0 when the directory cannot be read,
// as after waitForExit has reaped the process; under a helper it counts the helper's threads.
int ServiceProcess::threadCount() const {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

}  // namespace uvivi::testing

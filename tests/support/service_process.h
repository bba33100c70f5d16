// The service executable run in a working directory of a test's own, with its
// standard output and error captured to files. Ended by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace uvivi::testing {

class ServiceProcess {
 public:
  // Where the standard streams go: files of the working directory; standard
  // error a pipe that nobody reads (until the process ends); or none at
  // all, standard input, output and error closed.
  enum class Streams { kFiles, kStalledStderr, kClosed };
  // kOwn runs the service as the first process (PID 1) of a new PID
  // namespace, as a container's entry point runs: pid() is then that of a
  // small parent which hands every signal on to it and ends as it ends.
  enum class PidNamespace { kShared, kOwn };
  // With `openFileLimit` the process starts with that limit of open files,
  // soft and hard.
  explicit ServiceProcess(const std::string& workDir, Streams streams = Streams::kFiles, int openFileLimit = 0,
                          PidNamespace pids = PidNamespace::kShared)
      : ServiceProcess(workDir, streams, openFileLimit, pids, Launch{}) {}
  // With command-line arguments and environment variables of its own
  // (added to the test's).
  struct Launch {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;
    int port = 8201;  // where startAndWait() waits for an answer, on 127.0.0.1
  };
  ServiceProcess(const std::string& workDir, const Launch& launch)
      : ServiceProcess(workDir, Streams::kFiles, 0, PidNamespace::kShared, launch) {}
  ~ServiceProcess();

  // Exit status once the process has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  std::string stdoutText() const;
  std::string stderrText() const;
  pid_t pid() const { return pid_; }
  int threadCount() const;

  // Starts the service in `workDir` and waits until it answers on port 8201
  // (a test failure after 5 s).
  static std::unique_ptr<ServiceProcess> startAndWait(const std::string& workDir, Streams streams = Streams::kFiles,
                                                      int openFileLimit = 0,
                                                      PidNamespace pids = PidNamespace::kShared);
  static std::unique_ptr<ServiceProcess> startAndWait(const std::string& workDir, const Launch& launch);
  // Whether this process may make a PID namespace (as root, or in a user
  // namespace of its own).
  static bool canMakePidNamespace();

 private:
  ServiceProcess(const std::string& workDir, Streams streams, int openFileLimit, PidNamespace pids,
                 const Launch& launch);
  static std::unique_ptr<ServiceProcess> waitUntilAnswering(std::unique_ptr<ServiceProcess> p, int port);

  std::string dir_;
  pid_t pid_ = -1;
  int stalledPipe_ = -1;  // the unread end of a stalled standard error
};

}  // namespace uvivi::testing

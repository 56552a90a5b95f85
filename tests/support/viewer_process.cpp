/*
 * Runs the viewer, or another program, as a child process and collects its output through pipes.
 * ViewerProcess keeps a child running: a reader thread appends its standard error to stderr_ under
 * mu_ and signals changed_, which waitForLine waits on, while the constructor starts the child and
 * waits until it is ready. runProgram instead follows a child to its end, reading both outputs on
 * the caller's thread. In both cases the child must be collected with waitpid, and ViewerProcess
 * does so before it joins the reader, because the pipe ends only once its write ends are closed.
 */
#include "tests/support/viewer_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "tests/support/raw_socket.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// waitReady looks for these texts byte for byte, umlaut included. If the viewer words its log
// differently, it is never taken as ready.
constexpr std::string_view kStartLineText = "Tarvik Beleg-Viewer hört auf";
constexpr std::string_view kAdminLineText = "Admin-Schnittstelle hört auf";

// Which of the viewer's listeners found its port taken, by its log.
struct TakenPorts {
  bool main = false;
  bool admin = false;
};

// A line about a used address counts for the main listener unless it contains "adminlisten: ".
// Both flags can be set, by different lines.
TakenPorts takenPorts(const std::vector<std::string>& lines) {
  TakenPorts taken;
  for (const std::string& line : lines) {
    const bool inUse = line.find("address already in use") != std::string::npos ||
                       line.find("Address already in use") != std::string::npos;
    if (!inUse) continue;
    if (line.find("adminlisten: ") != std::string::npos) {
      taken.admin = true;
    } else {
      taken.main = true;
    }
  }
  return taken;
}

std::chrono::milliseconds millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

// Plain values with no cleanup: whoever receives them must close the descriptors and wait for pid.
struct Spawned {
  pid_t pid = -1;
  int errFd = -1;  // read end of the child's standard error
  int outFd = -1;  // read end of the child's standard output, or -1
};

// Starts the binary with argv[0] = program, args, env as its whole
// environment, workDir as working directory and standard input from
// /dev/null. Standard output goes to a pipe when captureStdout, else to
// /dev/null. listenSocket, when not -1, is handed over as systemd's socket
// activation does: as descriptor 3, with LISTEN_FDS=1 and LISTEN_PID the
// program's own pid (set by a shell that then becomes the program).
std::optional<Spawned> spawnProgram(const std::string& binary, const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env,
                                    const std::filesystem::path& workDir, bool captureStdout,
                                    int listenSocket = -1) {
  int errPipe[2];
  int outPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other programs the test process starts. A write end held
  // elsewhere would keep the reader from seeing the end. The dup2 copies made for the child do not
  // carry the flag.
  if (pipe2(errPipe, O_CLOEXEC) != 0) return std::nullopt;
  if (captureStdout && pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::nullopt;
  }

  std::vector<std::string> argStore;
  std::string path = binary;
  if (listenSocket >= 0) {
    path = "/bin/sh";
    // The pid is not known before the spawn, so the shell fills it in: $$ is its own pid, and exec
    // keeps that pid. After -c and the script, the next argument becomes $0 and the rest $@, so
    // binary "v" with argument "-x" runs as v -x.
    argStore = {"sh", "-c", "export LISTEN_PID=$$ LISTEN_FDS=1; exec \"$0\" \"$@\""};
  }
  // Through the shell, argv[0] is the binary's path: exec runs what it names.
  argStore.push_back(program.empty() || listenSocket >= 0 ? binary : program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argStore, so it must not grow or change from here
  // until the spawn.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child carries out these actions in the order they are added, before it executes path.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureStdout) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Nothing else of the test process: sockets of an in-process substitute
  // DMS, which Asio opens without close-on-exec, would otherwise stay open
  // in the child and keep the DMS's port alive after the test stopped it.
  if (listenSocket >= 0) {
    // Comes after the copies to 1 and 2, since a pipe end may itself be descriptor 3 and would be
    // overwritten, and before the closing from 4 up, which may close the original listenSocket.
    posix_spawn_file_actions_adddup2(&actions, listenSocket, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  const std::string dir = workDir.string();
  // Takes effect before the program is executed, so a relative binary path is looked up from
  // workDir.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  pid_t pid = -1;
  int err = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends must be closed after the spawn: while one is open, reading the pipe
  // never reports its end, even with the child gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  if (captureStdout) ::close(outPipe[1]);
  // posix_spawn returns the error number itself. There is no child then, so only the read ends are
  // left to close.
  if (err != 0) {
    ::close(errPipe[0]);
    if (captureStdout) ::close(outPipe[0]);
    return std::nullopt;
  }
  return Spawned{pid, errPipe[0], outPipe[0]};
}

// A successful probe is a real connection, closed again without a request; the viewer sees it as
// such.
bool acceptsConnections(uint16_t port) {
  return RawConnection(port).connected();
}

}  // namespace

// A child gets only the variables in env, so sanitizer settings of the test process reach it only
// if this map is included there. Unset variables are left out, not passed as empty.
std::map<std::string, std::string> sanitizerEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

std::string viewerBinary() {
  return TARVIK_VIEWER_BINARY;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X in place and creates the directory. On failure path_ stays empty,
  // and the destructor then removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Replaces a file of the same name. The stream is closed on return, so a program started
// afterwards finds the whole content.
std::filesystem::path TempDir::write(const std::string& name, std::string_view content) const {
  std::filesystem::path file = path_ / name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed again, so the port is only likely to be free, not reserved. Returns 0 on failure.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

ViewerProcess::ViewerProcess(ViewerOptions options) {
  if (options.workDir.empty()) {
    ownDir_.emplace();
    options.workDir = ownDir_->path();
  }
  // A free port can be taken by someone else before the viewer binds it;
  // then the viewer ends with "address already in use" and gets another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = options.listenOnFreePort ? freePort() : options.port;
    const uint16_t adminPort = options.adminOnFreePort ? freePort() : 0;
    // When the child cannot be started at all, another port would not help.
    if (!start(options, port, adminPort)) return;
    if (waitReady(10s)) {
      ready_ = true;
      return;
    }
    const TakenPorts taken = takenPorts(stderrLines());
    // Another try makes sense only if the taken port was picked here; a port fixed by the caller
    // would be taken again.
    const bool anotherHelps =
        (taken.main && options.listenOnFreePort) || (taken.admin && options.adminOnFreePort);
    // The old child must be collected first, because start overwrites pid_. Any other failure
    // leaves the object not ready, with its log still readable.
    if (!anotherHelps || !reap(2s)) return;
    // Assigning a new thread to reader_ while the old one is joinable would end the test process.
    if (reader_.joinable()) reader_.join();
  }
}

bool ViewerProcess::start(const ViewerOptions& options, uint16_t port, uint16_t adminPort) {
  std::vector<std::string> args;
  if (options.listenOnFreePort) {
    args.push_back("-listen=" + options.listenHost + ":" + std::to_string(port));
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> env = options.env;
  // Replaces any value the caller gave in env. With adminPort 0 the caller's value stays, and
  // waitReady does not wait for the admin line.
  if (adminPort != 0) env["TARVIK_ADMINLISTEN"] = "127.0.0.1:" + std::to_string(adminPort);
  auto spawned = spawnProgram(viewerBinary(), options.program, args, env, options.workDir, false,
                              options.listenSocket);
  if (!spawned) return false;
  {
    std::lock_guard lock(mu_);
    // Cleared before the new reader starts; otherwise a line of the previous attempt could satisfy
    // waitForLine.
    stderr_.clear();
    stderrClosed_ = false;
  }
  pid_ = spawned->pid;
  port_ = port;
  adminPort_ = adminPort;
  reaped_ = false;
  // The thread takes over the descriptor and closes it. It uses this object, so it must be joined
  // before the object goes away.
  reader_ = std::thread([this, fd = spawned->errFd] { readStderr(fd); });
  return true;
}

void ViewerProcess::readStderr(int fd) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only after read returns, so a silent child does not block those who want the text.
    std::lock_guard lock(mu_);
    stderr_.append(chunk, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Wakes waiters for good: no line can follow, so waitForLine gives up without using its whole
  // timeout.
  stderrClosed_ = true;
  changed_.notify_all();
}

// One deadline covers all the steps: if the start line takes 4 s of 10 s, the port and the admin
// line share the remaining 6 s.
bool ViewerProcess::waitReady(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!waitForLine(kStartLineText, timeout)) return false;
  // The start line comes just before the listener opens.
  for (;;) {
    if (millisLeft(deadline).count() == 0) return false;
    if (acceptsConnections(port_)) break;
    // A single check without waiting: a child that has already ended will not open its port.
    if (reap(0ms)) return false;
    std::this_thread::sleep_for(10ms);
  }
  // The admin listener opens after the main one, and its line follows.
  return adminPort_ == 0 || waitForLine(kAdminLineText, millisLeft(deadline)).has_value();
}

// Text after the last line feed is left out, as that line may still be growing: "a\nb" gives only
// "a".
std::vector<std::string> ViewerProcess::stderrLines() const {
  std::string text = stderrText();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::string ViewerProcess::stderrText() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

std::optional<std::string> ViewerProcess::waitForLine(std::string_view needle,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    size_t start = 0;
    // Scans from the beginning after each wakeup, so a line printed before the call is found too.
    for (size_t lf = stderr_.find('\n'); lf != std::string::npos; lf = stderr_.find('\n', start)) {
      std::string_view line(stderr_.data() + start, lf - start);
      // Returned as a copy, because the reader may move the buffer once the lock is released.
      if (line.find(needle) != std::string_view::npos) return std::string(line);
      start = lf + 1;
    }
    // Tested after the scan, so a match among the last lines is still found when the child has
    // ended.
    if (stderrClosed_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

bool ViewerProcess::reap(std::chrono::milliseconds timeout) {
  // False if no child was ever started, true if it was collected earlier.
  if (pid_ < 0 || reaped_) return reaped_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // waitpid has no timeout, so it is asked without blocking every 5 ms, and at least once even
    // when timeout is 0.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for. It counts as ended, with status 0
    // because none was delivered.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      reaped_ = true;
      waitStatus_ = status;
      return true;
    }
    if (millisLeft(deadline).count() == 0) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<int> ViewerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!reap(timeout)) return std::nullopt;
  // The child has ended, and joining lets the reader take in the rest of its output before the
  // caller looks at it.
  if (reader_.joinable()) reader_.join();
  // A child ended by a signal has no exit status, so it gives nullopt, just as a timeout does.
  if (!WIFEXITED(waitStatus_)) return std::nullopt;
  return WEXITSTATUS(waitStatus_);
}

// Returns the raw wait status, not the exit status: on Linux an exit with 3 gives 768, an end by
// SIGTERM 15. A second call sends no signal and returns the same value.
int ViewerProcess::stop() {
  // Once collected, the pid may belong to another process, so it must not be signalled any more.
  if (pid_ >= 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    // SIGTERM gives the child 2 s to end by itself; SIGKILL cannot be ignored.
    if (!reap(2s)) {
      ::kill(pid_, SIGKILL);
      reap(10s);
    }
  }
  if (reader_.joinable()) reader_.join();
  return waitStatus_;
}

ViewerProcess::~ViewerProcess() {
  // Also joins the reader, whose destructor would end the test process if it were still joinable.
  stop();
}

RunResult runViewer(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& workDir, std::chrono::milliseconds timeout,
                    const std::string& program) {
  return runProgram(viewerBinary(), args, env, workDir, timeout, program);
}

RunResult runProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     const std::filesystem::path& workDir, std::chrono::milliseconds timeout,
                     const std::string& program) {
  RunResult result;
  std::optional<TempDir> ownDir;
  std::filesystem::path dir = workDir;
  if (dir.empty()) {
    ownDir.emplace();
    dir = ownDir->path();
  }
  auto spawned = spawnProgram(binary, program, args, env, dir, true);
  if (!spawned) return result;

  const auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{spawned->errFd, POLLIN, 0}, {spawned->outFd, POLLIN, 0}};
  // In the order of fds: index 0 is standard error, index 1 standard output.
  std::string* sinks[2] = {&result.stderrText, &result.stdoutText};
  int open = 2;
  // Both pipes are read as data comes. Reading one to its end first could block the child on the
  // other once that pipe is full.
  while (open > 0) {
    auto left = millisLeft(deadline);
    if (left.count() == 0) {
      // Must come before the waitpid below, which would otherwise wait for a child that is still
      // running.
      result.timedOut = true;
      ::kill(spawned->pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
  }
  // After a timeout or an end by a signal, exitStatus keeps its initial value.
  if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace testsupport

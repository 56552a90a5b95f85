// The viewer program as a child process for tests: started from
// TARVIK_VIEWER_BINARY with given arguments, a clean environment holding only
// the given variables, and a working directory; its standard error is
// captured line by line.
//
//   ViewerProcess viewer({.args = {"-apikey=k"}});
//   ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
//   auto answer = httpGet(viewer.port(), "/thumb?doc=1");
//
// runViewer runs it to its end instead, for command-line and start-up
// failures. TempDir makes a scratch directory for settings files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// The viewer binary under test.
std::string viewerBinary();

// A fresh directory, removed with everything in it when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes content to name inside the directory; returns the file's path.
  std::filesystem::path write(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The sanitizer runtimes' variables of the test's own environment
// (ASAN_OPTIONS and the like), for a program started with an environment of
// its own, so that a sanitized program reports as the test runner asked.
std::map<std::string, std::string> sanitizerEnv();

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

struct ViewerOptions {
  std::vector<std::string> args{};  // after the program name (and after -listen, see below)
  std::map<std::string, std::string> env{};  // the whole environment of the process
  std::filesystem::path workDir{};           // empty: a fresh empty directory
  // Put "-listen=<listenHost>:<free port>" before args. Off: args must make
  // the viewer listen on 127.0.0.1:port() themselves, and port must be set.
  bool listenOnFreePort = true;
  std::string listenHost = "127.0.0.1";  // an address, "[::]" for all of IPv6 and IPv4
  uint16_t port = 0;
  std::string program{};  // argv[0]; empty: the binary's path
  // A listening socket handed over as systemd does (socket activation); -1:
  // none. Set port to its port and listenOnFreePort to false with it.
  int listenSocket = -1;
  // Open the admin listener on 127.0.0.1:<free port> (TARVIK_ADMINLISTEN in
  // the environment, over what env says); adminPort() tells the port.
  bool adminOnFreePort = false;
};

class ViewerProcess {
 public:
  // Starts the viewer and waits (up to 10 s) until it has logged its start
  // line and accepts connections (with adminOnFreePort: until its admin
  // listener is open too), or has ended. A free port that someone else took
  // before the viewer bound it is replaced by another, a few times.
  explicit ViewerProcess(ViewerOptions options);
  // Stops the viewer: SIGTERM, SIGKILL after two seconds.
  ~ViewerProcess();
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // True when the viewer is serving on port().
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  // The admin listener's port with adminOnFreePort, else 0.
  uint16_t adminPort() const { return adminPort_; }
  pid_t pid() const { return pid_; }

  // Complete lines of standard error so far, without their line feeds.
  std::vector<std::string> stderrLines() const;
  // All of standard error so far.
  std::string stderrText() const;
  // Waits until a line of standard error contains needle; the line, or
  // nullopt after timeout.
  std::optional<std::string> waitForLine(std::string_view needle,
                                         std::chrono::milliseconds timeout = 5s) const;

  // Waits for the viewer to end on its own: its exit status, or nullopt when
  // it still runs after timeout or ended by a signal.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 5s);
  // Stops it now (as the destructor does); returns the raw wait status.
  int stop();

 private:
  bool start(const ViewerOptions& options, uint16_t port, uint16_t adminPort);
  void readStderr(int fd);
  bool waitReady(std::chrono::milliseconds timeout);
  bool reap(std::chrono::milliseconds timeout);

  std::optional<TempDir> ownDir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t adminPort_ = 0;
  bool ready_ = false;
  bool reaped_ = false;
  int waitStatus_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string stderr_;  // guarded by mu_
  bool stderrClosed_ = false;
  std::thread reader_;
};

struct RunResult {
  int exitStatus = -1;    // -1: ended by a signal or still running after the timeout
  bool timedOut = false;  // it was killed after the timeout
  std::string stderrText;
  std::string stdoutText;
};

// Runs the viewer with args (nothing added), env as its whole environment and
// workDir (empty: a fresh empty directory) until it ends, at most timeout.
RunResult runViewer(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {},
                    const std::filesystem::path& workDir = {},
                    std::chrono::milliseconds timeout = 10s, const std::string& program = {});
// runViewer for another program of the project, e.g. the check program.
RunResult runProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::filesystem::path& workDir = {},
                     std::chrono::milliseconds timeout = 10s, const std::string& program = {});

}  // namespace testsupport

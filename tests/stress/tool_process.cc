#include "tests/stress/tool_process.h"

#include <linux/capability.h>
#include <malloc.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "engine/system_platform.h"

namespace reapit::stress {

namespace {

// What the caller asks, one byte, then its argument; each is answered with
// one message.
constexpr char kPending = 'p';
constexpr char kQuiet = 'q';
constexpr char kStop = 's';
constexpr char kContinue = 'c';
constexpr char kHeap = 'h';

// How long one wait lasts before the tool looks at its socket: the socket
// is no part of the watch, so a message never ends a wait.
constexpr std::uint32_t kSliceMs = 5;
// The run has no limit: its waits are cut into slices to hear the socket,
// and no arming is cut short for want of time.
constexpr std::uint32_t kTimeLeftMs = 3'600'000;

std::int64_t HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

bool DropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
  return syscall(SYS_capset, &header, none.data()) == 0;
}

bool Send(int socket, const std::string& message) {
  return send(socket, message.data(), message.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(message.size());
}

// Returns the next message, waiting for it when `wait` is true; an empty
// string when there is none, and "x" when the caller has gone.
std::string Receive(int socket, bool wait) {
  std::array<char, 8192> buffer{};
  const ssize_t got =
      recv(socket, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
  if (got > 0) return {buffer.data(), static_cast<std::size_t>(got)};
  if (got < 0 && !wait && errno == EAGAIN) return {};
  return "x";
}

// The tool's own loop, as DeleteAndWait runs it, with the pending files
// given over the socket as it goes.
[[noreturn]] void RunTool(const std::string& root, int socket) {
  const std::int64_t heap_at_start = HeapBytes();
  const std::unique_ptr<Platform> os = CreateSystemPlatform();
  std::set<std::string> pending;
  bool quiet_asked = false;
  for (;;) {
    const Watch watch = os->Arm(root, kTimeLeftMs);
    if (watch == kNoWatch) std::_Exit(3);  // the caller sees it end
    for (auto it = pending.begin(); it != pending.end();)
      it = os->DeletePath(*it) ? pending.erase(it) : std::next(it);
    for (;;) {
      const bool asked_before = quiet_asked;
      if (os->Wait(watch, kSliceMs) == WaitResult::kWoken) break;
      if (asked_before && quiet_asked) {
        quiet_asked = false;
        Send(socket, "q");
      }
      for (std::string message = Receive(socket, false); !message.empty();
           message = Receive(socket, false)) {
        switch (message[0]) {
          case kPending:
            pending.insert(message.substr(1));
            Send(socket, "p");
            break;
          case kQuiet:
            quiet_asked = true;
            break;
          case kHeap:
            Send(socket, std::to_string(HeapBytes() - heap_at_start));
            break;
          case kStop:
            // Not draining: what changes meanwhile piles up in the queues.
            Send(socket, "s");
            for (std::string next = Receive(socket, true); next[0] != kContinue;
                 next = Receive(socket, true)) {
              if (next == "x") std::_Exit(0);
            }
            Send(socket, "c");
            break;
          default:
            std::_Exit(0);
        }
      }
    }
    os->Close(watch);
  }
}

}  // namespace

std::optional<ToolProcess> ToolProcess::Start(const std::string& root) {
  std::array<int, 2> sockets{};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets.data()) !=
      0)
    return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing of the caller's but the standard streams: what it holds open
    // would count among the tool's descriptors.
    const int socket = sockets[1];
    close_range(3, socket - 1, 0);
    close_range(socket + 1, ~0U, 0);
    // It ends with its caller, however the caller ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() == 1 ||
        !DropCapabilities())
      std::_Exit(4);
    RunTool(root, socket);
  }
  close(sockets[1]);
  if (pid < 0) {
    close(sockets[0]);
    return std::nullopt;
  }
  return ToolProcess(pid, sockets[0]);
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      socket_(std::exchange(other.socket_, -1)),
      status_(other.status_) {}

ToolProcess::~ToolProcess() {
  if (socket_ >= 0) close(socket_);
  if (pid_ > 0 && !Ended()) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::optional<int> ToolProcess::Ended() {
  int status = 0;
  if (!status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_)
    status_ = status;
  return status_;
}

bool ToolProcess::Ask(char command, const std::string& argument,
                      std::string& reply, std::chrono::milliseconds bound) {
  if (!Send(socket_, command + argument)) return false;
  pollfd answer{socket_, POLLIN, 0};
  if (poll(&answer, 1, static_cast<int>(bound.count())) <= 0) return false;
  reply = Receive(socket_, false);
  return !reply.empty() && reply != "x";
}

bool ToolProcess::AddPending(const std::string& path) {
  std::string reply;
  return Ask(kPending, path, reply, std::chrono::seconds(30));
}

bool ToolProcess::Quiet(std::chrono::milliseconds bound) {
  std::string reply;
  return Ask(kQuiet, "", reply, bound);
}

bool ToolProcess::Stop() {
  std::string reply;
  return Ask(kStop, "", reply, std::chrono::seconds(30));
}

bool ToolProcess::Continue() {
  std::string reply;
  return Ask(kContinue, "", reply, std::chrono::seconds(30));
}

std::optional<std::int64_t> ToolProcess::HeapInUse() {
  std::string reply;
  if (!Ask(kHeap, "", reply, std::chrono::seconds(30))) return std::nullopt;
  return std::stoll(reply);
}

}  // namespace reapit::stress

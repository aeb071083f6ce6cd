// The Linux watch held to its invariants on a real file system: seeded random
// batches of changes to a tree (directories made, removed, renamed within it
// and across its edge, exchanged, their permissions flapped, bind mounts and
// tmpfs mounts made and undone in a mount namespace of its own where the
// kernel allows one), while the watch runs or while it is stopped; after
// each batch, once it has caught up, it must watch exactly the directories
// reachable in the tree, delete a file made in any of them, hold no more
// memory than a fresh walk of the same tree does, and no more descriptors
// than it says it holds.
//
// REAPIT_STRESS_SEED (default: random), REAPIT_STRESS_SECONDS (default 25),
// REAPIT_STRESS_DIR (where the tree is made: default the temporary
// directory), REAPIT_STRESS_FS (tmpfs, or ext4-nofiletype: a file system
// made for the run, whose listings give no entry types; default none),
// REAPIT_STRESS_VERBOSE (print every change as it is made),
// REAPIT_STRESS_LEAVE_OUT (a list of what to leave out: "binds", bind
// mounts; "heap", the check of the heap).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/linux/watch/directory_handles.h"
#include "tests/own_namespace.h"
#include "tests/stress/tool_process.h"
#include "tests/stress/tree_census.h"

namespace reapit::stress {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Generous bounds, only so that a fault cannot hang the test.
constexpr auto kCatchUpBound = seconds(30);
constexpr auto kDeleteBound = seconds(10);

// A long-lived watch may keep the high-water mark of its hash tables, and
// some slack; what it keeps beyond that grows with what it has seen rather
// than with what the tree holds now.
constexpr std::int64_t kHeapSlackBytes = std::int64_t{32} * 1024;

// How many changes a batch makes at most, and how large the tree may grow.
constexpr int kMostChangesRunning = 15;
constexpr int kMostChangesStopped = 40;
constexpr std::size_t kMostDirectories = 160;
constexpr std::size_t kMostMounts = 6;
constexpr int kStretch = 50;  // batches

std::string Environment(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

struct Settings {
  std::uint64_t seed = 0;
  int seconds = 25;
  std::string base;  // where the tree is made
  std::string file_system;
  bool verbose = false;
  std::string leave_out;
  bool binds = true;
  bool heap = true;

  static Settings FromEnvironment() {
    Settings settings;
    settings.seed = std::stoull(Environment(
        "REAPIT_STRESS_SEED", std::to_string(std::random_device()())));
    settings.seconds = std::stoi(Environment("REAPIT_STRESS_SECONDS", "25"));
    settings.base =
        Environment("REAPIT_STRESS_DIR", fs::temp_directory_path().string());
    settings.file_system = Environment("REAPIT_STRESS_FS", "");
    settings.verbose = !Environment("REAPIT_STRESS_VERBOSE", "").empty();
    settings.leave_out = Environment("REAPIT_STRESS_LEAVE_OUT", "");
    settings.binds = settings.leave_out.find("binds") == std::string::npos;
    settings.heap = settings.leave_out.find("heap") == std::string::npos;
    return settings;
  }

  // The command that runs these settings again.
  std::string Rerun(std::int64_t batches) const {
    std::ostringstream command;
    command << "REAPIT_STRESS_SEED=" << seed
            << " REAPIT_STRESS_SECONDS=" << seconds
            << " REAPIT_STRESS_DIR=" << base;
    if (!file_system.empty()) command << " REAPIT_STRESS_FS=" << file_system;
    if (!leave_out.empty()) command << " REAPIT_STRESS_LEAVE_OUT=" << leave_out;
    command << " REAPIT_STRESS_VERBOSE=1 build/native/tests/stress/"
               "reapit_stress (failed in batch "
            << batches << ")";
    return command.str();
  }
};

// What the run came to: kPassed, or kSkipped or kFailed with why.
enum Outcome { kPassed = 0, kFailed = 1, kSkipped = 77 };

// Enters a mount namespace of the process's own, private, where mounts
// touch nothing outside it. Returns false where that is refused.
bool EnterMountNamespace() {
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0)
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return EnterOwnNamespace(CLONE_NEWNS);
}

// Runs the script `script` with bash, with the argument `argument`;
// returns its exit status and sets `said` to what it printed.
int RunScript(const std::string& script, const std::string& argument,
              std::string& said) {
  std::array<int, 2> output{};
  if (pipe2(output.data(), O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    execlp("bash", "bash", script.c_str(), argument.c_str(), nullptr);
    std::_Exit(127);
  }
  close(output[1]);
  std::array<char, 512> buffer{};
  for (ssize_t got; (got = read(output[0], buffer.data(), buffer.size())) > 0;)
    said.append(buffer.data(), static_cast<std::size_t>(got));
  close(output[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Removes the tree at `path`, whatever its permissions.
void RemoveAll(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(path, error))) {
    chmod(path.c_str(), 0700);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(path, error))
      entries.push_back(entry.path());
    for (const fs::path& entry : entries) RemoveAll(entry);
  }
  fs::remove(path, error);
}

// The mount points at or below `under`, as this process sees them, deepest
// last.
std::vector<std::string> MountPointsBelow(const std::string& under) {
  std::vector<std::string> points;
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    std::string point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    std::string unescaped;
    for (std::size_t at = 0; at < point.size(); ++at) {
      if (point[at] == '\\' && at + 3 < point.size()) {
        unescaped +=
            static_cast<char>(std::stoi(point.substr(at + 1, 3), nullptr, 8));
        at += 3;
      } else {
        unescaped += point[at];
      }
    }
    if (unescaped.starts_with(under + "/")) points.push_back(unescaped);
  }
  return points;
}

class Stress {
 public:
  Stress(Settings settings, std::string& report)
      : settings_(std::move(settings)),
        report_(report),
        random_(settings_.seed) {}

  Outcome Run() {
    umask(0);
    may_mount_ = EnterMountNamespace();
    Outcome outcome = MakeBase();
    if (outcome == kPassed) {
      root_ = base_ + "/root";
      outside_ = base_ + "/outside";
      mkdir(root_.c_str(), 0755);
      mkdir(outside_.c_str(), 0755);
      for (const char* name : {"a", "a/b", "a/b/c", "d", "e"})
        mkdir((root_ + "/" + name).c_str(), 0755);
      std::cout << "stress: seed " << settings_.seed << ", "
                << settings_.seconds << " s, in " << base_
                << (may_mount_ ? ", with mounts" : ", without (refused)")
                << std::endl;
      outcome = Batches() ? kPassed : kFailed;
      tool_.reset();
    }
    if (!made_.empty()) {
      // Mounts moved out of the tree with their directories too, and the
      // file system made for the run: deepest first.
      std::vector<std::string> points = MountPointsBelow(made_);
      points.push_back(made_);
      std::reverse(points.begin(), points.end());
      for (const std::string& point : points)
        umount2(point.c_str(), MNT_DETACH);
      RemoveAll(made_);
    }
    return outcome;
  }

 private:
  // Makes the directory the tree lives in, on the file system asked for.
  Outcome MakeBase() {
    std::string pattern = settings_.base + "/reapit-stress-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      return Skip("cannot make a directory in " + settings_.base);
    made_ = pattern;
    base_ = made_;
    chmod(base_.c_str(), 0755);
    if (settings_.file_system.empty()) return kPassed;
    if (settings_.file_system == "tmpfs") {
      if (!may_mount_ ||
          mount("tmpfs", base_.c_str(), "tmpfs", 0, "size=256m,mode=755") != 0)
        return Skip("cannot mount a tmpfs here");
    } else if (settings_.file_system == "ext4-nofiletype") {
      std::string said;
      const int status =
          RunScript(REAPIT_SOURCE_DIR "/tests/system/without_entry_types.sh",
                    base_, said);
      if (status == 77) return Skip(said);
      if (status != 0) return Fail("without_entry_types.sh: " + said);
    } else {
      return Fail("REAPIT_STRESS_FS is tmpfs or ext4-nofiletype, not " +
                  settings_.file_system);
    }
    base_ += "/in";
    mkdir(base_.c_str(), 0755);
    return kPassed;
  }

  // Returns false once a check failed, with the report made.
  bool Batches() {
    if (std::optional<ToolProcess> started = ToolProcess::Start(root_))
      tool_.emplace(std::move(*started));
    if (!tool_) {
      Fail("cannot start the tool");
      return false;
    }
    if (!CatchUp()) return false;
    quiet_descriptors_ = OpenDescriptors(tool_->pid());
    const auto end = Clock::now() + seconds(settings_.seconds);
    for (batch_ = 1; Clock::now() < end; ++batch_) {
      previous_.swap(done_);
      done_.clear();
      // A mount or unmount has the watch walk the tree afresh, which forgets
      // whatever it kept wrongly: most stretches make none, so that what is
      // kept has time to pile up.
      if (batch_ % kStretch == 1) mounting_ = may_mount_ && Chance(3);
      const bool stopped = Chance(2);
      if (stopped && !tool_->Stop()) return ToolFailed("stop");
      if (stopped) Note("(the tool stopped)");
      const int changes =
          Uniform(1, stopped ? kMostChangesStopped : kMostChangesRunning);
      for (int i = 0; i < changes; ++i) {
        Change();
        if (!stopped && !DescriptorsWithinBound()) return false;
      }
      if (stopped && !tool_->Continue()) return ToolFailed("continue");
      if (stopped) Note("(the tool continued)");
      if (!CatchUp() || !WatchesMatchTree() || !DescriptorsAtRest() ||
          !FilesMadeAreDeleted() ||
          (batch_ % 10 == 0 && settings_.heap && !HeapFollowsTree()))
        return false;
    }
    --batch_;
    if (settings_.heap && !HeapFollowsTree()) return false;
    std::cout << "stress: " << batch_ << " batches, " << counts_[0]
              << " changes made, " << counts_[1] << " refused by the system, "
              << probes_ << " files deleted by the watch" << std::endl;
    return true;
  }

  // --- The changes ---------------------------------------------------------

  int Uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  }
  bool Chance(int one_in) { return Uniform(1, one_in) == 1; }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(
        Uniform(0, static_cast<int>(from.size()) - 1))];
  }

  std::string Name() {
    static constexpr std::string_view kLetters = "abcde";
    std::string name;
    // Mostly short, so that names meet; now and then long, so that what a
    // name costs to keep shows.
    const int length = Chance(8) ? Uniform(20, 60) : Uniform(1, 2);
    for (int i = 0; i < length; ++i)
      name += kLetters[static_cast<std::size_t>(Uniform(0, 4))];
    return name;
  }

  mode_t Mode() {
    static constexpr std::array<mode_t, 12> kModes{
        0755, 0755, 0755, 0755, 0755, 0700, 0500, 0555, 0311, 0644, 0000, 0711};
    return kModes[static_cast<std::size_t>(Uniform(0, kModes.size() - 1))];
  }

  void Note(const std::string& what) {
    done_.push_back(what);
    if (settings_.verbose) std::cout << "  " << what << std::endl;
  }

  // Notes the change `what` and whether the system made it.
  void Did(const std::string& what, bool made) {
    const int error = errno;
    ++counts_[made ? 0 : 1];
    Note(made ? what : what + "    # refused: " + std::strerror(error));
  }

  // The tree's places below the root, the root's, and those outside it.
  static std::vector<std::string> Places(const std::string& top,
                                         bool with_top) {
    std::vector<std::string> places;
    for (const Place& place : TakeCensus(top).places)
      if (with_top || place.path != top) places.push_back(place.path);
    return places;
  }

  // Makes one change, chosen at random among what the tree allows.
  void Change() {
    const std::vector<std::string> in_tree = Places(root_, true);
    const std::vector<std::string> below = Places(root_, false);
    const std::vector<std::string> outside = Places(outside_, false);
    const std::vector<std::string> mounts = MountPointsBelow(root_);
    const bool full = in_tree.size() >= kMostDirectories;
    const int kind = Uniform(0, 99);
    const std::string& there = Pick(in_tree);
    if (kind < 22 && !full) {
      const std::string path = there + "/" + Name();
      const mode_t mode = Mode();
      Did("mkdir -m " + Octal(mode) + " " + Show(path),
          mkdir(path.c_str(), mode) == 0);
    } else if (kind < 27 && !full) {
      std::string path = there;
      for (int depth = Uniform(2, 5); depth > 0; --depth) path += "/" + Name();
      std::error_code error;
      fs::create_directories(path, error);
      errno = error.value();
      Did("mkdir -p " + Show(path), !error);
    } else if (kind < 37 || (full && kind < 50)) {
      if (below.empty()) return;
      const std::string& gone = Pick(below);
      std::error_code error;
      fs::remove_all(gone, error);
      errno = error.value();
      Did("rm -r " + Show(gone), !error);
    } else if (kind < 49) {
      if (below.empty()) return;
      Rename(Pick(below), there + "/" + Name());
    } else if (kind < 54) {
      if (below.empty()) return;
      Rename(Pick(below), outside_ + "/" + Name());
    } else if (kind < 61) {
      if (outside.empty()) return;
      Rename(Pick(outside), there + "/" + Name());
    } else if (kind < 66) {
      if (below.size() < 2) return;
      Exchange(Pick(below), Pick(below));
    } else if (kind < 70) {
      if (below.empty() || outside.empty()) return;
      Exchange(Pick(below), Pick(outside));
    } else if (kind < 82) {
      if (below.empty()) return;
      const std::string& path = Pick(below);
      // The kernel tells the directory that a file system is mounted on
      // nothing of its root: a root that the watch could not read stays
      // unwatched when it is let in. A limit of inotify, not tried here.
      if (std::find(mounts.begin(), mounts.end(), path) != mounts.end()) return;
      const mode_t mode = Mode();
      Did("chmod " + Octal(mode) + " " + Show(path),
          chmod(path.c_str(), mode) == 0);
    } else if (kind < 84) {
      const std::string path =
          (outside.empty() || Chance(3) ? outside_ : Pick(outside)) + "/" +
          Name();
      Did("mkdir " + Show(path), mkdir(path.c_str(), 0755) == 0);
    } else if (kind < 89) {
      for (int burst = Uniform(1, 4); burst > 0; --burst) PrivateDirectory();
    } else if (kind < 90) {
      const std::string path = there + "/f" + Name();
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      Did("touch " + Show(path), fd >= 0);
      if (fd >= 0) close(fd);
    } else if (!mounting_ || below.empty()) {
      return;
    } else if (kind < 94 && mounts.size() < kMostMounts && settings_.binds) {
      const std::string& from =
          Chance(3) && !outside.empty() ? Pick(outside) : Pick(in_tree);
      const std::string& to = Pick(below);
      Did("mount --bind " + Show(from) + " " + Show(to),
          mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0);
    } else if (kind < 96 && mounts.size() < kMostMounts) {
      const std::string& to = Pick(below);
      Did("mount -t tmpfs tmpfs " + Show(to),
          mount("tmpfs", to.c_str(), "tmpfs", 0, "size=1m,mode=755") == 0);
    } else if (!mounts.empty()) {
      const std::string& point = Pick(mounts);
      Did("umount -l " + Show(point), umount2(point.c_str(), MNT_DETACH) == 0);
    }
  }

  // Directories that the watch may not read come and go at the top, which
  // stays: what it keeps of each must go with it. Their names are long, so
  // that what is kept of one in vain shows.
  void PrivateDirectory() {
    std::vector<std::string> there;
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().starts_with("p"))
        there.push_back(entry.path().string());
    std::sort(there.begin(), there.end());
    if (!there.empty() && Chance(2)) {
      const std::string& gone = Pick(there);
      Did("rmdir " + Show(gone), rmdir(gone.c_str()) == 0);
      return;
    }
    std::string path = root_ + "/p";
    for (int i = 0; i < 200; ++i)
      path += static_cast<char>('a' + Uniform(0, 25));
    Did("mkdir -m 000 " + Show(path), mkdir(path.c_str(), 0) == 0);
  }

  void Rename(const std::string& from, const std::string& to) {
    Did("mv -T " + Show(from) + " " + Show(to),
        rename(from.c_str(), to.c_str()) == 0);
  }

  void Exchange(const std::string& one, const std::string& other) {
    Did("exchange " + Show(one) + " " + Show(other),
        renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(),
                  RENAME_EXCHANGE) == 0);
  }

  static std::string Octal(mode_t mode) {
    std::ostringstream octal;
    octal << std::oct << std::setw(3) << std::setfill('0') << mode;
    return octal.str();
  }

  // A path as the changes' log shows it: from the directory of the run.
  std::string Show(const std::string& path) const {
    return path.starts_with(base_ + "/") ? path.substr(base_.size() + 1) : path;
  }

  // --- The checks ----------------------------------------------------------

  Outcome Skip(const std::string& why) {
    report_ = why;
    return kSkipped;
  }

  Outcome Fail(const std::string& what) {
    std::ostringstream text;
    text << what << "\nseed " << settings_.seed << ", batch " << batch_
         << ", in " << base_ << "\nthe batch before:\n";
    for (const std::string& line : previous_) text << "  " << line << "\n";
    text << "this batch:\n";
    for (const std::string& line : done_) text << "  " << line << "\n";
    text << "again: " << settings_.Rerun(batch_);
    report_ = text.str();
    return kFailed;
  }

  bool ToolFailed(const std::string& when) {
    const std::optional<int> ended = tool_->Ended();
    Fail("the tool did not answer (" + when + ")" +
         (ended ? ": it ended, status " + std::to_string(*ended) : ""));
    return false;
  }

  // Returns once the tool has taken in every change made so far.
  bool CatchUp() {
    if (!tool_->Quiet(kCatchUpBound))
      return ToolFailed("never quiet: still woken after " +
                        std::to_string(kCatchUpBound.count()) + " s");
    return true;
  }

  // The tree's watches are those of the one instance on the root but not
  // on the directory that holds it, which the path's watch watches.
  std::optional<std::set<Inode>> TreeWatches(const TreeCensus& tree) {
    struct stat holder {};
    if (tree.places.empty() || stat(base_.c_str(), &holder) != 0) {
      Fail("the root or the directory holding it is gone");
      return std::nullopt;
    }
    const Inode root = tree.places.front().inode;
    const Inode above{holder.st_dev, holder.st_ino};
    std::optional<std::set<Inode>> found;
    for (const auto& [fd, watched] : InotifyWatches(tool_->pid())) {
      if (!watched.contains(root) || watched.contains(above)) continue;
      if (found) {
        Fail("two inotify instances watch the root");
        return std::nullopt;
      }
      found = watched;
    }
    if (!found) Fail("no inotify instance watches the root alone");
    return found;
  }

  // Every directory that the tool's user can reach and list is watched,
  // and nothing that is no longer reachable in the tree at all.
  bool WatchesMatchTree() {
    const TreeCensus tree = TakeCensus(root_);
    const std::optional<std::set<Inode>> watched = TreeWatches(tree);
    if (!watched) return false;
    std::ostringstream wrong;
    for (const auto& [inode, path] : tree.watchable) {
      if (watched->contains(inode)) continue;
      wrong << "  not watched: " << Show(path) << ", at every place:\n";
      for (const Place& place : tree.places)
        if (place.inode == inode)
          wrong << "    " << Show(place.path) << " (" << Octal(place.mode)
                << (place.watchable ? ", watchable)\n" : ")\n");
    }
    for (const Inode& inode : *watched)
      if (tree.complete && !tree.reachable.contains(inode))
        wrong << "  watched but not in the tree: device " << inode.device
              << ", inode " << inode.inode << "\n";
    if (wrong.str().empty()) return true;
    Fail("the watched set is not the tree's:\n" + wrong.str());
    return false;
  }

  // What the tool holds at rest, between armings, is what it held after
  // its first walk; while it drains, at most the directories' bound more,
  // and what a step holds open besides.
  bool DescriptorsAtRest() {
    const int open = OpenDescriptors(tool_->pid());
    if (open <= quiet_descriptors_) return true;
    Fail("the tool holds " + std::to_string(open) +
         " descriptors at rest, after " + std::to_string(quiet_descriptors_) +
         " at first");
    return false;
  }

  bool DescriptorsWithinBound() {
    const int bound =
        quiet_descriptors_ + static_cast<int>(DirectoryHandles::kMostOpen) + 2;
    const int open = OpenDescriptors(tool_->pid());
    if (open <= bound) return true;
    Fail("the tool holds " + std::to_string(open) +
         " descriptors while it drains, beyond " + std::to_string(bound));
    return false;
  }

  // A file made in directories of the tree that the user may write in is
  // deleted: the watch heard of it.
  bool FilesMadeAreDeleted() {
    std::vector<const Place*> writable;
    const TreeCensus tree = TakeCensus(root_);
    for (const Place& place : tree.places)
      if (place.watchable &&
          (place.mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR))
        writable.push_back(&place);
    for (int probe = 0; probe < 3 && !writable.empty(); ++probe) {
      const std::string path =
          Pick(writable)->path + "/probe" + std::to_string(++probes_);
      if (!tool_->AddPending(path)) return ToolFailed("pending");
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        Fail("cannot make " + Show(path));
        return false;
      }
      close(fd);
      const auto bound = Clock::now() + kDeleteBound;
      while (access(path.c_str(), F_OK) == 0 && Clock::now() < bound)
        std::this_thread::sleep_for(milliseconds(1));
      if (access(path.c_str(), F_OK) == 0) {
        unlink(path.c_str());
        Fail(Show(path) + " was not deleted within " +
             std::to_string(kDeleteBound.count()) + " s");
        return false;
      }
      // Its deletion is a change too, taken in before the next one.
      if (!CatchUp()) return false;
    }
    return true;
  }

  // The watch holds about what a fresh walk of the tree as it is now holds.
  bool HeapFollowsTree() {
    const std::optional<std::int64_t> held = tool_->HeapInUse();
    std::optional<ToolProcess> fresh = ToolProcess::Start(root_);
    if (!held || !fresh || !fresh->Quiet(kCatchUpBound))
      return ToolFailed("heap");
    const std::optional<std::int64_t> walked = fresh->HeapInUse();
    if (!walked) return ToolFailed("heap of a fresh walk");
    if (settings_.verbose)
      std::cout << "  (heap: " << *held << " bytes, a fresh walk " << *walked
                << ")" << std::endl;
    if (*walked == 0 || *held <= 2 * *walked + kHeapSlackBytes) return true;
    Fail("the watch holds " + std::to_string(*held) +
         " bytes, a fresh walk of the same tree " + std::to_string(*walked));
    return false;
  }

  Settings settings_;
  std::string& report_;
  std::mt19937_64 random_;
  bool may_mount_ = false;
  bool mounting_ = false;  // in this stretch of batches
  std::string made_, base_, root_, outside_;
  std::optional<ToolProcess> tool_;
  int quiet_descriptors_ = 0;
  std::int64_t batch_ = 0;
  std::array<std::int64_t, 2> counts_{};
  std::int64_t probes_ = 0;
  std::vector<std::string> done_, previous_;
};

// The run goes in a process of its own, whose namespace holds its mounts.
TEST(Stress, WatchHoldsToItsInvariants) {
  const Settings settings = Settings::FromEnvironment();
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(pipe2(pipe_ends.data(), O_CLOEXEC), 0);
  const pid_t run = fork();
  ASSERT_GE(run, 0);
  if (run == 0) {
    close(pipe_ends[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string report;
    const Outcome outcome = Stress(settings, report).Run();
    const ssize_t ignored = write(pipe_ends[1], report.data(), report.size());
    static_cast<void>(ignored);
    std::cout.flush();
    std::_Exit(outcome);
  }
  close(pipe_ends[1]);
  std::string report;
  std::array<char, 4096> buffer{};
  for (ssize_t got;
       (got = read(pipe_ends[0], buffer.data(), buffer.size())) > 0;)
    report.append(buffer.data(), static_cast<std::size_t>(got));
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  ASSERT_TRUE(WIFEXITED(status))
      << "the run ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << report;
  EXPECT_EQ(WEXITSTATUS(status), kPassed) << report;
}

}  // namespace
}  // namespace reapit::stress

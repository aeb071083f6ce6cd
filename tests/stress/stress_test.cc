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
// REAPIT_STRESS_BATCHES (how many, instead of the seconds: the same seed
// makes the same changes, batch by batch),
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
#include "tests/linux_test_support.h"
#include "tests/stress/dice.h"
#include "tests/stress/tool_process.h"
#include "tests/stress/tree_census.h"
#include "tests/stress/tree_changes.h"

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

// How many changes a batch makes at most.
constexpr int kMostChangesRunning = 15;
constexpr int kMostChangesStopped = 40;
constexpr int kStretch = 50;  // batches

std::string Environment(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

struct Settings {
  std::uint64_t seed = 0;
  int seconds = 25;
  std::int64_t batches = 0;  // when set, instead of the seconds
  std::string base;          // where the tree is made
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
    settings.batches = std::stoll(Environment("REAPIT_STRESS_BATCHES", "0"));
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
            << " REAPIT_STRESS_BATCHES=" << batches
            << " REAPIT_STRESS_DIR=" << base;
    if (!file_system.empty()) command << " REAPIT_STRESS_FS=" << file_system;
    if (!leave_out.empty()) command << " REAPIT_STRESS_LEAVE_OUT=" << leave_out;
    command << " REAPIT_STRESS_VERBOSE=1 build/native/tests/stress/"
               "reapit_stress";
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

class Stress {
 public:
  Stress(Settings settings, std::string& report)
      : settings_(std::move(settings)),
        report_(report),
        dice_(settings_.seed) {}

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
      changes_.emplace(base_, root_, outside_, dice_, settings_.binds,
                       settings_.verbose);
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
    for (batch_ = 1; settings_.batches > 0 ? batch_ <= settings_.batches
                                           : Clock::now() < end;
         ++batch_) {
      changes_->NextBatch();
      // A mount or unmount has the watch walk the tree afresh, which forgets
      // whatever it kept wrongly: most stretches make none, so that what is
      // kept has time to pile up.
      if (batch_ % kStretch == 1) mounting_ = may_mount_ && dice_.Chance(3);
      const bool stopped = dice_.Chance(2);
      if (stopped && !tool_->Stop()) return ToolFailed("stop");
      if (stopped) changes_->Note("(the tool stopped)");
      const int changes =
          dice_.Uniform(1, stopped ? kMostChangesStopped : kMostChangesRunning);
      for (int i = 0; i < changes; ++i) {
        changes_->MakeOne(mounting_);
        if (!stopped && !DescriptorsWithinBound()) return false;
      }
      if (stopped && !tool_->Continue()) return ToolFailed("continue");
      if (stopped) changes_->Note("(the tool continued)");
      if (!CatchUp() || !WatchesMatchTree() || !DescriptorsAtRest() ||
          !FilesMadeAreDeleted() ||
          (batch_ % 10 == 0 && settings_.heap && !HeapFollowsTree()))
        return false;
    }
    --batch_;
    if (settings_.heap && !HeapFollowsTree()) return false;
    std::cout << "stress: " << batch_ << " batches, " << changes_->made()
              << " changes made, " << changes_->refused()
              << " refused by the system, " << probes_
              << " files deleted by the watch" << std::endl;
    return true;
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
    for (const std::string& line : changes_->previous())
      text << "  " << line << "\n";
    text << "this batch:\n";
    for (const std::string& line : changes_->batch())
      text << "  " << line << "\n";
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

  // Where a directory that left the tree is now, if still beside it: what
  // tells a stale watch's story.
  std::string WhereNow(const Inode& inode) {
    for (const Place& place : TakeCensus(base_).places)
      if (place.inode == inode) return ", now at " + changes_->Show(place.path);
    // Unlinked yet held, by an open descriptor or a directory mounted from
    // below it; or covered by a mount.
    return ", reached by no name";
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
      wrong << "  not watched: " << changes_->Show(path)
            << ", at every place:\n";
      for (const Place& place : tree.places)
        if (place.inode == inode)
          wrong << "    " << changes_->Show(place.path) << " ("
                << TreeChanges::Octal(place.mode)
                << (place.watchable ? ", watchable)\n" : ")\n");
    }
    for (const Inode& inode : *watched)
      if (tree.complete && !tree.reachable.contains(inode))
        wrong << "  watched but not in the tree: device " << inode.device
              << ", inode " << inode.inode << WhereNow(inode) << "\n";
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
          dice_.Pick(writable)->path + "/probe" + std::to_string(++probes_);
      if (!tool_->AddPending(path)) return ToolFailed("pending");
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        Fail("cannot make " + changes_->Show(path) + ": " +
             std::strerror(errno));
        return false;
      }
      close(fd);
      const auto bound = Clock::now() + kDeleteBound;
      while (access(path.c_str(), F_OK) == 0 && Clock::now() < bound)
        std::this_thread::sleep_for(milliseconds(1));
      if (access(path.c_str(), F_OK) == 0) {
        unlink(path.c_str());
        Fail(changes_->Show(path) + " was not deleted within " +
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
  Dice dice_;
  bool may_mount_ = false;
  bool mounting_ = false;  // in this stretch of batches
  std::string made_, base_, root_, outside_;
  std::optional<ToolProcess> tool_;
  int quiet_descriptors_ = 0;
  std::int64_t batch_ = 0;
  std::int64_t probes_ = 0;
  std::optional<TreeChanges> changes_;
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

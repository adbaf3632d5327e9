#include "rpc/query_all.h"

#include <malloc.h>
#include <sched.h>

#include <charconv>
#include <ctime>
#include <map>
#include <thread>

#include "util/file.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/sanitizers.h"
#include "util/strings.h"
#include "util/subprocess.h"
#include "webadmin/torvel.h"

namespace qv {
namespace metrics {
namespace {

// The words of `text` between runs of blanks.
std::vector<std::string_view> Words(std::string_view text) {
  // The views point into `text`, so its buffer must outlive the returned words.
  std::vector<std::string_view> words;
  size_t pos = 0;
  for (;;) {
    pos = text.find_first_not_of(" \t\r\n\v\f", pos);
    if (pos == std::string_view::npos) return words;
    size_t end = text.find_first_of(" \t\r\n\v\f", pos);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

// A whole word as a decimal number.
template <class T>
std::optional<T> Number(std::string_view word) {
  // from_chars skips no blanks and stops at the first character that is not a digit, so the check
  // on `end` is what rejects "12kB". An overflowing number gives nullopt too.
  T value = 0;
  auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (err != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// A missing, malformed or overflowing word counts as 0, which lets the parsers index into short
// lines without checks of their own. T cannot be deduced, so callers name it.
template <class T>
T NumberOrZero(const std::vector<std::string_view>& words, size_t index) {
  return index < words.size() ? Number<T>(words[index]).value_or(0) : 0;
}

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// "MemTotal:  16318412 kB" -> 16318412.
uint64_t MeminfoValue(std::string_view line) {
  // After the colon of "MemTotal:  16318412 kB" the words are "16318412" and "kB"; taking word 0
  // leaves the unit behind.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  return NumberOrZero<uint64_t>(Words(line.substr(colon + 1)), 0);
}

// A failed read becomes empty text, so memory and CPU figures fall back to 0. The disk and network
// readers return nullopt instead.
std::string ReadOrEmpty(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text.ok() ? std::move(*text) : std::string();
}

// Counts the processors the calling thread may run on, which can be fewer than the machine has.
// The fallback serves when the call fails, for instance because the kernel's mask does not fit in
// cpu_set_t; it may itself return 0 when the number is unknown.
int64_t AvailableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return std::thread::hardware_concurrency();
}

}  // namespace

MemStatus ParseMeminfo(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  MemStatus mem;
  mem.All = MeminfoValue(lines[0]);
  if (lines.size() > 1) mem.Free = MeminfoValue(lines[1]);
  // The second line is MemFree, so buffers and page cache count as used: 16000 kB in all with 1000
  // free gives 15000.
  mem.Used = mem.All - mem.Free;
  return mem;
}

CpuStatus ParseCpuStat(std::string_view text) {
  std::vector<std::string_view> words = Words(FirstLine(text));
  CpuStatus cpu;
  // For "cpu 100 5 30 900 20" the label counts as 0, Total becomes 1055 and Idle, word 4, is 900.
  // The kernel counts these up from boot, so a load percentage needs the difference of two
  // snapshots.
  for (std::string_view word : words) cpu.Total += Number<int64_t>(word).value_or(0);
  cpu.Idle = NumberOrZero<int64_t>(words, 4);
  return cpu;
}

NetworkStatus ParseNetDev(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  NetworkStatus net;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string::npos || line.find("lo:") != std::string::npos) continue;
    // Cutting at the colon rather than at a blank keeps "eth0:1234" readable, where the counter
    // touches the name. Eight receive columns come first, so word 0 is bytes received and word 8
    // bytes sent.
    std::vector<std::string_view> words = Words(std::string_view(line).substr(colon + 1));
    net.Receive += NumberOrZero<uint64_t>(words, 0);
    net.Send += NumberOrZero<uint64_t>(words, 8);
  }
  return net;
}

std::vector<DiskStatus> ParseDiskReport(std::string_view text) {
  std::vector<DiskStatus> disks;
  for (const std::string& line : Split(text, "\n")) {
    std::vector<std::string> words = Split(line, " ");
    if (words.size() < 3) break;
    // "/dev/sda1 40G 20G 18G 53% /" yields Path "/", All "40G" and Used "20G".
    disks.push_back({words.back(), words[1], words[2]});
  }
  return disks;
}

#if defined(QV_SANITIZER_ALLOCATOR)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer runtime's
#endif

// The heap in use: the C library's figures, or the sanitizer's when its
// allocator has replaced the C library's (which then reports nothing).
uint64_t HeapInUse() {
#if defined(QV_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 heap = ::mallinfo2();
  // Blocks that malloc obtained through mmap are missing from uordblks, so large allocations are
  // added from hblkhd.
  return heap.uordblks + heap.hblkhd;
#endif
}

MemStatus ReadMemStatus() {
  MemStatus mem = ParseMeminfo(ReadOrEmpty("/proc/meminfo"));
  mem.Self = HeapInUse();
  return mem;
}

CpuStatus ReadCpuStatus() {
  CpuStatus cpu = ParseCpuStat(ReadOrEmpty("/proc/stat"));
  cpu.Num = AvailableCpus();
  return cpu;
}

std::optional<std::vector<DiskStatus>> ReadDiskStatus() {
  // sed removes the heading and squeezes each run of spaces to one, which ParseDiskReport relies
  // on because it splits at single spaces.
  Result<ProcessOutput> report = RunPipeline({"df", {"-h"}}, {"sed", {"1d;s/ \\+/ /g"}});
  if (!report.ok()) return std::nullopt;
  std::vector<DiskStatus> disks = ParseDiskReport(report->output);
  if (disks.empty()) return std::nullopt;
  return disks;
}

std::optional<NetworkStatus> ReadNetworkStatus() {
  Result<std::string> text = ReadFile("/proc/net/dev");
  if (!text.ok()) return std::nullopt;
  return ParseNetDev(*text);
}

std::string ReadLoad() {
  // "w" takes "s" as a user name, so only the uptime line is left after the
  // heading, and of it only what follows the last colon.
  Result<ProcessOutput> run =
      RunPipeline({"w", {"s"}}, {"sed", {"-r", "2d;s/.*:(.*)/\\1/g;s/ //g"}});
  // A failed pipeline leaves the load empty and the rest of the snapshot unaffected.
  std::string load = run.ok() ? std::move(run->output) : std::string();
  Printf("w out,%s", load);
  return load;
}

SystemStatus ReadSystemStatus(const Clock& clock) {
  SystemStatus status;
  status.Memory = ReadMemStatus();
  status.Cpu = ReadCpuStatus();
  status.Disk = ReadDiskStatus();
  status.Network = ReadNetworkStatus();
  status.Load = ReadLoad();
  status.Time = clock.Now();
  return status;
}

}  // namespace metrics

namespace {

// One bit per member, so that a choice can combine them: "torvel_system" is 1 | 2 = 3 and "all" is
// 7.
constexpr int kTorvel = 1;
constexpr int kSystem = 2;
constexpr int kConnect = 4;

struct Choice {
  std::string_view ctype;
  int members;
};
constexpr Choice kChoices[] = {{"all", kTorvel | kSystem | kConnect},
                               {"torvel", kTorvel},
                               {"system", kSystem},
                               {"connect", kConnect},
                               {"torvel_system", kTorvel | kSystem}};

int ChosenMembers(const std::string& ctype) {
  for (const Choice& choice : kChoices) {
    if (choice.ctype == ctype) return choice.members;
  }
  // An unknown or empty type chooses nothing; the reply is then "{}", still with status 200.
  return 0;
}

// Stands in for the value of a member that failed, so the other members still reach the master.
std::string ErrorMember(const Status& status) {
  return json::Encode(std::map<std::string, std::string>{{"error", status.message()}});
}

// The web server's record travels as a JSON text inside a JSON string.
std::string TorvelMember(const Node& node) {
  Result<Info> info = newTorvel(node).GetInfo();
  // On success the receiver gets a string and must parse it a second time; on failure it gets a
  // plain object holding "error".
  return info.ok() ? json::Encode(json::Encode(*info)) : ErrorMember(info.status());
}

std::string ConnectMember(const Node& node) {
  Result<std::string> connection = newTorvel(node).GetConnect("");
  return connection.ok() ? json::Encode(*connection) : ErrorMember(connection.status());
}

std::string SystemMember(const Node& node) {
  return json::Encode(metrics::ReadSystemStatus(*node.clock));
}

struct Member {
  int bit;
  const char* key;
  std::string (*gather)(const Node& node);  // the member's encoded JSON value
};
constexpr Member kMembers[] = {
    {kTorvel, "torvel", TorvelMember},
    {kSystem, "system", SystemMember},
    {kConnect, "connect", ConnectMember},
};

// The chosen members, each gathered by a task of its own, as one JSON
// object with its keys in sorted order.
std::string GatherMembers(const Node& node, int chosen) {
  Mutex mutex;
  std::map<std::string, std::string> members;  // guarded by mutex
  std::vector<std::thread> tasks;
  for (const Member& member : kMembers) {
    if ((chosen & member.bit) == 0) continue;
    // The captured references stay valid because `mutex` and `members` outlive the join below and
    // `member` refers to an element of the static table.
    tasks.emplace_back([&mutex, &members, &member, &node] {
      std::string value = member.gather(node);
      // Locked only after gathering; taken earlier, the lock would make the tasks run one at a
      // time.
      MutexLock lock(mutex);
      members.emplace(member.key, std::move(value));
    });
  }
  // Once every task has been joined, `members` can be read without the lock.
  for (std::thread& task : tasks) task.join();

  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, key);
    // The value is already encoded JSON and is appended as it is; only the key needs quoting.
    out += ':' + value;
  }
  return out + "}";
}

}  // namespace

Reply QueryAll(const RpcArgs& args, RpcContext& ctx) {
  Printf("rpc call query all...");
  std::string ctype = args.GetString("ctype");
  Printf("the type is %s", ctype);
  return {kRpcOk, GatherMembers(ctx.node(), ChosenMembers(ctype)), nullptr};
}

int RunNetworkMode() {
  // Unreadable counters are printed as 0 and do not change the exit status.
  NetworkStatus net = metrics::ReadNetworkStatus().value_or(NetworkStatus{});
  Printf("net work send [%d] recv [%d]\n", net.Send, net.Receive);
  return 0;
}

int RunSystemMode(const Node& node) {
  // Network, Load and Time are not gathered here and print as null, an empty string and 0.
  SystemStatus status;
  status.Disk = metrics::ReadDiskStatus();
  status.Cpu = metrics::ReadCpuStatus();
  status.Memory = metrics::ReadMemStatus();
  // Only shows whether the web server answers; its record is not printed.
  (void)newTorvel(node).GetInfo();
  std::string text = json::Encode(status);
  // Parsed again only to get an indented print; if that fails, the compact text is printed
  // instead.
  Result<json::Value> readable = json::Parse(text);
  Printf("%s\n", readable.ok() ? readable->dump(2) : text);
  return 0;
}

}  // namespace qv

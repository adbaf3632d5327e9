// full-sync-bench: the two halves of the full-synchronisation benchmark.
//   scenario  writes the master-sim scenario of the workload, up to op 102
//   bound     writes the workload's rows straight into a fresh database and
//             prints the time it took (the physical bound of the agent); with
//             --commit-every N and --log-dir DIR, also the agent's commits
//             and the sites' log files
// bench/agent_bench.py runs both around the real agent.

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bound.h"
#include "util/file.h"
#include "workload.h"

namespace qv::bench {
namespace {

using Json = nlohmann::ordered_json;
using Flags = std::map<std::string, std::string>;

constexpr const char* kUsage =
    "usage: full-sync-bench scenario --sites N --full-seq S --end-seq E --out FILE\n"
    "       full-sync-bench bound --sites N --full-seq S --schema FILE --db FILE\n"
    "                             [--commit-every N] [--log-dir DIR]\n";

// "--name value" pairs: every name of `required`, any of `optional`, each
// once.
Result<Flags> ParseFlags(const std::vector<std::string>& args,
                         std::initializer_list<const char*> required,
                         std::initializer_list<const char*> optional = {}) {
  Flags flags;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (!args[i].starts_with("--")) return Status::Error("unexpected argument " + args[i]);
    flags[args[i].substr(2)] = args[i + 1];
  }
  if (args.size() % 2 != 0) return Status::Error(kUsage);
  size_t known = 0;
  for (const char* name : required) {
    if (!flags.count(name)) return Status::Error(kUsage);
    ++known;
  }
  for (const char* name : optional) known += flags.count(name);
  if (known != flags.size()) return Status::Error(kUsage);
  return flags;
}

Result<int64_t> Number(const Flags& flags, const std::string& name) {
  const std::string& text = flags.at(name);
  size_t used = 0;
  int64_t value = -1;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
  }
  if (used != text.size() || value < 0) return Status::Error("--" + name + " needs a number");
  return value;
}

Json Send(uint16_t op, int64_t seq, Json body = nullptr) {
  Json send = {{"op", op}, {"seq", seq}};
  if (!body.is_null()) send["body"] = std::move(body);
  return {{"send", std::move(send)}};
}

Status WriteScenario(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args, {"sites", "full-seq", "end-seq", "out"});
  if (!flags.ok()) return flags.status();
  auto sites = Number(*flags, "sites");
  auto full_seq = Number(*flags, "full-seq");
  auto end_seq = Number(*flags, "end-seq");
  for (const Status* s : {&sites.status(), &full_seq.status(), &end_seq.status()}) {
    if (!s->ok()) return *s;
  }
  Workload workload{.sites = *sites};
  // The pause lets the agent finish its login work, so that op 100 is read
  // the moment it is sent and its send time starts the measurement.
  std::string text = fmt::format("# a full synchronisation of {} sites\n", *sites);
  text += Json{{"sleep_ms", 1000}}.dump() + "\n" + Send(100, *full_seq).dump() + "\n";
  int64_t seq = 0;
  bool fits = ForEachCommand(workload, [&](const BenchCommand& c) {
    text += Send(c.op, ++seq, CommandBody(c)).dump() + "\n";
  });
  if (!fits) return Status::Error("the workload has more items per site than item names");
  // The benchmark appends the steps that follow.
  text += Send(102, *end_seq).dump() + "\n";
  return WriteFileAtomic(flags->at("out"), text, 0644);
}

Status Bound(const std::vector<std::string>& args) {
  auto flags = ParseFlags(args, {"sites", "full-seq", "schema", "db"}, {"commit-every", "log-dir"});
  if (!flags.ok()) return flags.status();
  auto sites = Number(*flags, "sites");
  auto full_seq = Number(*flags, "full-seq");
  if (!sites.ok()) return sites.status();
  if (!full_seq.ok()) return full_seq.status();
  BoundOptions options;
  if (flags->count("commit-every")) {
    auto every = Number(*flags, "commit-every");
    if (!every.ok()) return every.status();
    options.commit_every = *every;
  }
  if (flags->count("log-dir")) options.log_dir = flags->at("log-dir");
  auto schema = ReadFile(flags->at("schema"));
  if (!schema.ok()) return schema.status();
  auto result = RunBound(Workload{.sites = *sites}, *schema, flags->at("db"), *full_seq, options);
  if (!result.ok()) return result.status();
  fmt::print("{}\n", Json{{"commands", result->commands},
                          {"rows", result->rows},
                          {"commits", result->commits},
                          {"seconds", result->seconds}}
                         .dump());
  return {};
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Status status = args[0] == "scenario" ? WriteScenario(rest)
                  : args[0] == "bound"  ? Bound(rest)
                                        : Status::Error(kUsage);
  if (status.ok()) return 0;
  fmt::print(stderr, "full-sync-bench: {}\n", status.message());
  return 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::Main(argc, argv); }

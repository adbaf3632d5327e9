/*
 * Runs a fixed list of iptables and ipset commands that set up two address sets, the rules
 * matching them and the torvel chain.
 */
#include "core/firewall.h"

#include <string>
#include <vector>

#include "core/config.h"
#include "util/log.h"
#include "util/subprocess.h"

namespace qv {
namespace {

enum class Tool { kIptables, kIpset };

struct FirewallCommand {
  Tool tool;
  std::vector<std::string> args;
};

// The delete commands first remove what an earlier run left; 9-10 appear
// twice so that two leftover copies go.
const std::vector<FirewallCommand>& Commands() {
  // Order matters: a set must exist before a rule can match it. -I puts a rule at the head of
  // INPUT, so the whitelist rule, inserted after the blacklist one, is checked first and an
  // address in both sets is accepted. -D removes one matching rule per run, and -A puts the jump
  // to torvel last.
  static const std::vector<FirewallCommand> commands = {
      {Tool::kIptables, {"-D", "INPUT", "-m", "set", "--match-set", "blacklist", "src", "-j", "DROP"}},
      {Tool::kIptables, {"-D", "INPUT", "-m", "set", "--match-set", "whitelist", "src", "-j", "ACCEPT"}},
      {Tool::kIpset, {"create", "blacklist", "hash:ip", "timeout", "3600"}},
      {Tool::kIpset, {"create", "whitelist", "hash:ip", "timeout", "3600"}},
      {Tool::kIpset, {"add", "whitelist", "127.0.0.1", "timeout", "3600"}},
      {Tool::kIptables, {"-I", "INPUT", "-m", "set", "--match-set", "blacklist", "src", "-j", "DROP"}},
      {Tool::kIptables, {"-I", "INPUT", "-m", "set", "--match-set", "whitelist", "src", "-j", "ACCEPT"}},
      {Tool::kIptables, {"-N", "torvel"}},
      {Tool::kIptables, {"-D", "INPUT", "!", "-s", "127.0.0.1", "-j", "torvel"}},
      {Tool::kIptables, {"-D", "INPUT", "-j", "torvel"}},
      {Tool::kIptables, {"-D", "INPUT", "!", "-s", "127.0.0.1", "-j", "torvel"}},
      {Tool::kIptables, {"-D", "INPUT", "-j", "torvel"}},
      {Tool::kIptables, {"-A", "INPUT", "!", "-s", "127.0.0.1", "-j", "torvel"}},
  };
  return commands;
}

}  // namespace

void InitIptables(const Config& config) {
  for (const FirewallCommand& command : Commands()) {
    const std::string& program =
        command.tool == Tool::kIptables ? config.iptables_path : config.ipset_path;
    Status status = RunCommand(program, command.args);
    // A failure must not end the loop: deleting a rule that is absent, as on a first start, fails
    // too.
    if (status.ok()) continue;
    // Joined for the message; the command itself received its arguments as a list.
    std::string line = program;
    for (const std::string& arg : command.args) line += " " + arg;
    Printf("run init cmd[%s] error[%s]\n", line, status.message());
  }
}

}  // namespace qv

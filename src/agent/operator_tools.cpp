/*
 * Runs the check or show tool when the first argument names one, and otherwise returns nothing.
 */
#include "agent/operator_tools.h"

#include <string_view>

#include "agent/check.h"
#include "agent/show.h"
#include "core/config.h"
#include "core/exit_status.h"
#include "core/node.h"
#include "util/log.h"

namespace qv {
namespace {

constexpr std::string_view kUsage = "usage: qvslave check | qvslave show SITE";

}  // namespace

std::optional<int> RunOperatorTool(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view word = argv[1];
  if (word != "check" && word != "show") return std::nullopt;
  const bool check = word == "check";
  // argc counts the program name: "qvslave check" is 2 and "qvslave show SITE" is 3. Any other
  // count is refused before the node is built.
  if (argc != (check ? 2 : 3)) ExitProcess(kExitRefused, kUsage);
  Node node(Paths::FromProgram(argv[0]));
  // The check judges the configuration file itself.
  if (check) return RunCheck(node);
  Result<Config> config = ReadConfigFile(node.paths.ConfigFile());
  if (!config.ok()) ExitProcess(kExitRefused, config.status().message());
  node.config = std::move(config).value();
  return RunShow(node, argv[2]);
}

}  // namespace qv

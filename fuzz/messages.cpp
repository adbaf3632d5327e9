// Command decoding: the first two bytes choose the op (big-endian), the rest
// is the body, decoded as the engine decodes it (named commands included).

#include "engine/registry.h"
#include "fuzz_support.h"
#include "handlers/node_rebuild.h"
#include "handlers/router_handlers.h"

namespace {

const qv::Registry& Commands() {
  static qv::Node node;
  static qv::RouterTable routers;
  static qv::NodeBuilder builder(
      node, routers, [] { return std::string(); }, [] { return std::string(); });
  static qv::Registry* registry = [] {
    auto* r = new qv::Registry;
    if (!qv::RegisterRouterCommands(*r, builder).ok()) qv::fuzz::Finding("no commands");
    return r;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::QuietLog();
  if (size < 2) return 0;
  auto op = static_cast<uint16_t>((data[0] << 8) | data[1]);
  qv::msg::Parsed parsed = Commands().Decode(op, qv::fuzz::AsText(data + 2, size - 2));
  if (!parsed.message) qv::fuzz::Finding("a decode gave no message");
  // What is decoded is also written again (logs and replies do).
  (void)parsed.message->GetBody();
  return 0;
}

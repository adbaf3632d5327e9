#pragma once
// The master's node lifecycle calls: "init", "update_node_name", "reset",
// "del_node", "reboot" and "flushengine", and the node identity file
// ext/nimbrex.xml.
//
// "init", "reset" and "del_node" rewrite the sequence numbers or empty the
// tables and then end the process. They hold the engine's job lock from
// their first write until the exit, so no command job can store its own
// numbers over theirs in between; a command that arrives meanwhile is not
// applied and comes again after the restart.

#include <string>

#include "core/node.h"
#include "rpc/rpc_context.h"
#include "util/status.h"

namespace qv {

namespace lifecycle_rpc {

Reply Init(const RpcArgs& args, RpcContext& ctx);            // init
Reply UpdateNodeName(const RpcArgs& args, RpcContext& ctx);  // update_node_name
Reply Reset(const RpcArgs& args, RpcContext& ctx);           // reset
Reply DelNode(const RpcArgs& args, RpcContext& ctx);         // del_node
Reply Reboot(const RpcArgs& args, RpcContext& ctx);          // reboot
Reply FlushEngine(const RpcArgs& args, RpcContext& ctx);     // flushengine

}  // namespace lifecycle_rpc

// Writes ext/nimbrex.xml from `uid` and `nickname` (`sid` and `username` are
// not used). Failures are printed only.
void makeNodeConfig(const Paths& paths, const std::string& uid, const std::string& sid,
                    const std::string& nickname, const std::string& username);
// Removes every node-group file (ext/*.qv.xml); failures are printed only.
void deleteNgConfig(const Paths& paths);

// A new web server admin password: 8 characters drawn uniformly from a-z,
// 0-9 and "_" with the system's cryptographic generator.
Result<std::string> NewAdminPassword();

}  // namespace qv

#pragma once
// "hello": the master's probe of the RPC channel.

#include "rpc/rpc_context.h"

namespace qv {

// Always replies status 10 "can`t get db"; registered, unlike every other
// call, to leave its exchange open.
Reply Hello(const RpcArgs& args, RpcContext& ctx);

}  // namespace qv

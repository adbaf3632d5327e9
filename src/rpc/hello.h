#pragma once
// "hello": the master's probe of the RPC channel.

#include "master/rpc.h"

namespace qv {

// Always replies status 10 "can`t get db" and, unlike every other service,
// leaves its exchange open.
class Hello : public RpcServer {
 public:
  void Call(const RpcArgs& args, int64_t data_length, const std::shared_ptr<Rpc>& rpc) override;
};

}  // namespace qv

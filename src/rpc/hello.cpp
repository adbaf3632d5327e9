#include "rpc/hello.h"

namespace qv {

void Hello::Call(const RpcArgs& /*args*/, int64_t /*data_length*/, const std::shared_ptr<Rpc>& rpc) {
  sendRpcResult(rpc, kRpcFailed, "can`t get db");
}

}  // namespace qv

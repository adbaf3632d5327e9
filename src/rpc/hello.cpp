#include "rpc/hello.h"

namespace qv {

Reply Hello(const RpcArgs& /*args*/, RpcContext& /*ctx*/) { return {kRpcFailed, "can`t get db"}; }

}  // namespace qv

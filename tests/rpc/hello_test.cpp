// The "hello" service through the real channel.

#include "rpc/hello.h"

#include <gtest/gtest.h>

#include "agent/tables.h"
#include "rpc_pair.h"
#include "test_support.h"

namespace qv::test {
namespace {

// Calls "hello" with Seq 7 on an engine whose services were registered with an empty environment,
// then checks the reply's exact body and the log line. The last read must come back without a
// package, which shows that no close follows.
TEST(HelloTest, RepliesCannotGetDbAndLeavesTheExchangeOpen) {
  CaptureLog log;
  RpcPair pair;
  ASSERT_TRUE(RegisterRpcServices(*pair.engine, {}).ok());
  pair.Call(7, "hello");
  ASSERT_TRUE(pair.Pump());
  Result<wire::Package> reply = pair.Read();
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->Op, kOpRpcResult);
  EXPECT_EQ(reply->Seq, 7);
  EXPECT_EQ(reply->Body, R"({"status":10,"msg":"can`t get db","result":"","data":0})");
  EXPECT_FALSE(pair.Read(0.3).ok());  // no close follows
  EXPECT_NE(log.Out().find("send rpc result,status[10] msg[can`t get db]\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::test

#pragma once
// An installation whose settings hold the node's uid and the web server
// credentials, the admin stub accepting them, and one RPC connection.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "rpc_pair.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "test_support.h"
#include "torvel_stub.h"

namespace qv::test {

class StubNode : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(Process(**db, tree_.node().paths).ok());
    for (auto [name, value] :
         {std::pair{"master_uid", "42"}, {"torvel_user", "admin"}, {"torvel_passwd", kPassword}}) {
      ASSERT_TRUE(ChangeSetting(**db, tree_.node().settings, name, value).ok());
    }
    (*db)->Close();
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
    pair_ = std::make_unique<RpcPair>();
  }

  // Without a call the web server stays down.
  void StartStub(const std::string& replies = "{}") {
    stub_.reset();  // one stub at a time on the installation's socket
    stub_ = std::make_unique<TorvelStub>(
        TorvelStubOptions{tree_.root(), true, false, "admin", kPassword, replies});
    ASSERT_TRUE(stub_->started());
  }

  // Calls `call` and returns the reply; the exchange must be closed after it.
  Result<wire::Package> Exchange(const std::string& call,
                                 json::Value args = json::Value::object()) {
    int64_t seq = ++seq_;
    pair_->Call(seq, call, std::move(args));
    EXPECT_TRUE(pair_->Pump());
    Result<wire::Package> reply = pair_->Read(10);
    if (!reply.ok()) return reply;
    EXPECT_EQ(reply->Op, kOpRpcResult);
    EXPECT_EQ(reply->Seq, seq);
    Result<wire::Package> close = pair_->Read();
    EXPECT_TRUE(close.ok() && close->Op == kOpRpcClose && close->Seq == seq) << call;
    return reply;
  }

  static constexpr char kPassword[] = "stub-password";

  InstallTree tree_;
  CaptureLog log_;
  std::unique_ptr<TorvelStub> stub_;
  std::unique_ptr<RpcPair> pair_;
  int64_t seq_ = 0;
};

}  // namespace qv::test

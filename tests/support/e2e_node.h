#pragma once
// A provisioned node for end-to-end tests: its installation with the agent,
// the web server's admin stub on the node's socket, a master simulator and
// the running agent.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "master_sim.h"
#include "torvel_stub.h"

namespace qv::test {

class E2eNode {
 public:
  explicit E2eNode(std::string skey) : skey_(std::move(skey)) {}

  // The installation and the stub; call under ASSERT_NO_FATAL_FAILURE.
  void Provision() {
    ASSERT_NO_FATAL_FAILURE(node_.Provision(skey_));
    stub_ = std::make_unique<TorvelStub>(
        TorvelStubOptions{node_.root(), true, false, "admin", "pw", "{}"});
    ASSERT_TRUE(stub_->started());
  }

  // A master serving `accept` connections with `scenario` (then holding the
  // last one), and the agent connected to it. `sim_args` go to the master.
  void Connect(std::vector<std::string> scenario, int accept = 1, double flush_interval = 1,
               std::vector<std::string> sim_args = {}) {
    MasterSimOptions options;
    options.scenario = std::move(scenario);
    options.extra_args = std::move(sim_args);
    options.skey = skey_;
    options.accept = accept;
    options.linger_ms = 60000;
    sim_ = std::make_unique<MasterSim>(options);
    ASSERT_TRUE(sim_->started());
    node_.Configure(sim_->address(), sim_->ca_path(), 0, flush_interval, loopback_listen_);
    Restart();
  }

  void Restart() { agent_ = node_.Start(); }

  AgentNode node_{AgentPath()};
  std::unique_ptr<TorvelStub> stub_;
  std::unique_ptr<MasterSim> sim_;
  std::unique_ptr<AgentProcess> agent_;
  std::string loopback_listen_ = "127.0.0.1:0";

 private:
  std::string skey_;
};

}  // namespace qv::test

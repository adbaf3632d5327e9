#pragma once
// Steps of master-sim scenarios, as the end-to-end tests write them.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::test {

// A package with a JSON body, sent on connection `conn`.
inline std::string SendStep(int op, int64_t seq, nlohmann::json body = nlohmann::json::object(),
                            int conn = 1) {
  return nlohmann::json{{"conn", conn},
                        {"send", {{"op", op}, {"seq", seq}, {"body", std::move(body)}}}}
      .dump();
}

// A call and the wait for its result; with `wait_close` also for its close.
inline std::vector<std::string> CallSteps(int64_t seq, const std::string& call,
                                          nlohmann::json args = nlohmann::json::object(),
                                          int conn = 1, bool wait_close = false) {
  using nlohmann::json;
  std::vector<std::string> steps = {
      json{{"conn", conn}, {"rpc", {{"seq", seq}, {"call", call}, {"args", std::move(args)}}}}
          .dump(),
      json{{"conn", conn}, {"wait_rpc_result", seq}}.dump()};
  if (wait_close) steps.push_back(json{{"conn", conn}, {"wait_rpc_close", seq}}.dump());
  return steps;
}

inline std::vector<std::string> JoinSteps(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace qv::test

#include "webadmin/torvel.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "util/log.h"
#include "webadmin/xml_reply.h"

namespace qv {
namespace {

constexpr const char* kUserKey = "torvel_user";
constexpr const char* kPasswordKey = "torvel_passwd";
constexpr const char* kPortKey = "torvel_port";
constexpr const char* kPort = "3311";
constexpr const char* kDefaultUser = "admin";
constexpr const char* kDefaultCoreName = "core.whm";

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one because EVP_EncodeBlock also
  // writes a terminating zero. Seven bytes need 4 * 3 + 1 = 13.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  // The returned length leaves out the terminator, so this cuts it off; otherwise a zero byte
  // would end up in the header.
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
  // char may hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// One reload call: the HTTP status, then the reply document named after the
// operation, then its result status.
Status JudgeReload(Result<Torvel::Reply> reply, std::string_view whm_call) {
  // Guards the dereferences below, as a transport failure leaves no reply to look into.
  if (!reply.ok()) return reply.status();
  if (reply->Code != 200) return Status::Errorf("code[%d]!=200 ", reply->Code);
  StatusResult result;
  Status decoded = DecodeReply(reply->Body, whm_call, result);
  if (!decoded.ok()) return decoded;
  if (result.Status != "200") return Status::Errorf("torvel return status[%s]", result.Status);
  return {};
}

// Why an admin call failed on the way, "" when the web server answered 200.
std::string AdminError(const Result<Torvel::Reply>& reply) {
  if (!reply.ok()) return reply.status().message().empty() ? "failed" : reply.status().message();
  return reply->Code == 200 ? "" : fmt::format("code[{}]!=200", reply->Code);
}

}  // namespace

Torvel& Torvel::SetCoreName(std::string name) {
  corename_ = std::move(name);
  return *this;
}

std::string Torvel::GetCorename() const { return corename_.empty() ? kDefaultCoreName : corename_; }

// Returns the raw value, empty for an unknown key. The diagnostics rely on that, while GetUser and
// GetPassword add the defaults.
std::string Torvel::GetConfValue(const std::string& key) const {
  auto it = conf_.find(key);
  return it == conf_.end() ? std::string() : it->second;
}

std::string Torvel::GetUser() const {
  std::string user = GetConfValue(kUserKey);
  return user.empty() ? kDefaultUser : user;
}

std::string Torvel::GetPassword() const {
  std::string password = GetConfValue(kPasswordKey);
  return password.empty() ? node_->config.DefaultAdminPassword() : password;
}

std::string Torvel::GetPort() const { return kPort; }

Torvel::Credentials Torvel::GetUserPassAndPort() const {
  return {GetUser(), GetPassword(), GetPort()};
}

std::string Torvel::createTorvelUrl(std::string_view whm_call) const {
  // The trailing "&" lets callTorvel append the GET parameters directly, without checking whether
  // others came before.
  std::string operation = whm_call.empty() ? "" : fmt::format("whm_call={}&", whm_call);
  return fmt::format("http://127.0.0.1:{}/{}?{}", GetPort(), GetCorename(), operation);
}

std::string Torvel::makeAuth() const { return "Basic " + Base64(GetUser() + ":" + GetPassword()); }

Result<Torvel::Reply> Torvel::callTorvel(std::string_view whm_call, const Params* get,
                                         const Params* post, std::string_view method) {
  std::string url = createTorvelUrl(whm_call);
  if (get) url += myutils::GetHttpRequestBody(*get);
  Printf("connect torvel url %s\n", url);
  std::string upper = ToUpper(method);
  if (upper != "GET" && upper != "POST") return Status::Errorf("unsupport method %s", upper);
  myutils::HeaderMap header{{"Authorization", makeAuth()}};
  std::string body = post ? myutils::GetHttpRequestBody(*post) : "";

  Stopwatch call;
  Result<Reply> reply = Status::Error("no attempt made");
  for (int attempt = 0; attempt < 2; ++attempt) {
    Printf("\t try[%d]", attempt);
    myutils::HttpRequest request;
    const Timings& timings = node_->config.timings;
    request.SetLimits(timings.admin_connect, timings.admin_exchange);
    std::string where = "tcp 127.0.0.1:" + GetPort();
    if (attempt == 0) {
      const std::string socket = node_->paths.Root() + "/torvel.manage";
      request.SetUnixClient(socket);
      Printf("use unix socket");
      where = "unix socket " + socket;
    }
    reply = upper == "GET" ? request.Get(url, header) : request.Post(url, header, body);
    if (attempts_) attempts_->push_back({std::move(where), reply.status()});
    if (reply.ok()) {
      Printf(" success\n");
      break;
    }
    Printf(" error %s \n", reply.status().message());
  }
  // An operation's name, or the endpoint's for a call without one.
  const std::string name = whm_call.empty() ? GetCorename() : std::string(whm_call);
  node_->counters.ObserveAdminCall(name, call.Seconds());
  node_->counters.CountAdminCall(name, std::time(nullptr), AdminError(reply));
  return reply;
}

Result<Torvel::Reply> Torvel::GetHttp(std::string_view whm_call, const Params& params) {
  return callTorvel(whm_call, &params, nullptr, "GET");
}

Result<Torvel::Reply> Torvel::PostHttp(std::string_view whm_call, const Params& params) {
  return callTorvel(whm_call, nullptr, &params, "POST");
}

Status Torvel::ReloadVh(const std::string& name) {
  if (name == ".") return JudgeReload(GetHttp("reload", {}), "reload");
  Params params;
  // Leaving the parameter out is what asks for every site.
  if (!name.empty()) params.emplace("name", name);
  return JudgeReload(GetHttp("reload_vh", params), "reload_vh");
}

Status Torvel::ReloadVhAccess(const std::string& name) {
  return JudgeReload(GetHttp("reload_vh_access", {{"vh", name}}), "reload_vh_access");
}

Torvel newTorvel(const Node& node) {
  Torvel::Conf conf;
  // Values are copied unchanged, even when empty; the getters supply defaults later.
  for (const char* key : {kUserKey, kPasswordKey, kPortKey}) conf[key] = node.settings.Str(key);
  return Torvel(node, std::move(conf));
}

}  // namespace qv

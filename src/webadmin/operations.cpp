// The admin interface's operations. Each makes one call and judges it in the
// same order: transport error, HTTP status, reply document, result status.

#include <ctime>

#include "core/version.h"
#include "util/log.h"
#include "util/xml_json.h"
#include "webadmin/torvel.h"
#include "webadmin/xml_reply.h"

namespace qv {
namespace {

// Used when the HTTP status was 200 but the result status was not. CacheInfo and ServerInfo append
// the received status to it; the other users return the bare text.
constexpr const char* kCredentialError = "torvel账号密码错误";
// GetAllModule returns this for a bad HTTP status and for a bad result status alike, so a caller
// can't tell the two apart by the text.
constexpr const char* kNoModuleSupport = "不支持模块功能，请升级节点";

// How an HTTP status other than 200 is reported.
struct CodeRule {
  const char* text;    // the error; null for "call torvel failed,code[..] status[..]"
  bool print = true;   // print the diagnostic line first
};
// The text is fixed, so the actual HTTP code appears only in the printed diagnostic line.
constexpr CodeRule kCodeNot200{"code!=200"};
constexpr CodeRule kCallFailed{nullptr};

// Turns an HTTP status into an error by the caller's rule. For code 401, kCodeNot200 gives
// "code!=200", while kCallFailed gives "call torvel failed,code[401] status[..]" with the reply's
// own status text.
Status CheckCode(const Torvel& torvel, std::string_view whm_call, const Torvel::Reply& reply,
                 CodeRule rule) {
  // Only 200 passes; another success code such as 204 is reported as a failure too.
  if (reply.Code == 200) return {};
  // GetConfValue applies no defaults, so an unset user prints as user[] although the call itself
  // went out as "admin".
  if (rule.print) {
    // The configured values, as stored; the password is never shown.
    Printf("call torvel [%s] code[%d] user[%s] port[%s]\n", whm_call, reply.Code,
           torvel.GetConfValue("torvel_user"), torvel.GetConfValue("torvel_port"));
  }
  if (rule.text) return Status::Error(rule.text);
  return Status::Errorf("call torvel failed,code[%d] status[%s]", reply.Code, reply.Status);
}

// Transport, HTTP status and decoding of the reply named after `whm_call`.
template <class R>
Result<R> Judge(const Torvel& torvel, std::string_view whm_call, const Result<Torvel::Reply>& reply,
                CodeRule rule, ReplyHead* head = nullptr) {
  // Must come first: a failed call holds no reply, so reply.value() and reply->Body below rely on
  // this return.
  if (!reply.ok()) return reply.status();
  Status status = CheckCode(torvel, whm_call, reply.value(), rule);
  if (!status.ok()) return status;
  R result;
  // `head`, when given, receives the root element's name and version. The result status is not
  // judged here, because the operations differ in which values they accept and how they word the
  // error; each caller tests it, or passes it on.
  status = DecodeReply(reply->Body, whm_call, result, head);
  if (!status.ok()) return status;
  return result;
}

// A GET call and its judging in one step. Operations that treat a transport failure or a decoding
// error specially call GetHttp themselves and judge the reply afterwards.
template <class R>
Result<R> Get(Torvel& torvel, std::string_view whm_call, const Torvel::Params& params,
              CodeRule rule, ReplyHead* head = nullptr) {
  return Judge<R>(torvel, whm_call, torvel.GetHttp(whm_call, params), rule, head);
}

// The POST counterpart of Get. It takes no `head`, so CacheInfo, which needs one after a POST,
// goes to Judge directly.
template <class R>
Result<R> Post(Torvel& torvel, std::string_view whm_call, const Torvel::Params& params,
               CodeRule rule) {
  return Judge<R>(torvel, whm_call, torvel.PostHttp(whm_call, params), rule);
}

// Local time in RFC 3339 to the second: "Z" for UTC, else +hh:mm.
std::string LocalTimeRfc3339(const Clock& clock) {
  std::tm local = clock.LocalTime();
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return fmt::sprintf("%s%c%02d:%02d", text, sign, offset / 3600, offset / 60 % 60);
}

}  // namespace

Result<std::string> Torvel::CacheInfo(const std::string& url) {
  ReplyHead head;
  Result<CacheInfoResult> result =
      Judge<CacheInfoResult>(*this, "cache_info", PostHttp("cache_info", {{"url", url}}),
                             kCodeNot200, &head);
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Error(kCredentialError + result->Status);
  // The qualified name is needed because inside this method a plain CacheInfo means the member
  // function, not the record.
  return json::Encode(qv::CacheInfo{head.xml_name, *result});
}

// The decoded count is dropped; only success or failure reaches the caller.
Status Torvel::CachePrefetch(const std::string& url) {
  Result<CountResult> result = Post<CountResult>(*this, "cache_prefetch", {{"url", url}}, kCodeNot200);
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Error(kCredentialError);
  return {};
}

Result<std::string> Torvel::Check_Ssl(const std::string& vhost, const std::string& domain) {
  Params params{{"vh", vhost}};
  // Without a domain the parameter is left out altogether rather than sent empty.
  if (!domain.empty()) params.emplace("domain", domain);
  Result<Reply> reply = GetHttp("check_ssl", params);
  // Only a transport failure becomes an empty string. A bad HTTP status or an undecodable reply
  // still returns an error from Judge below.
  if (!reply.ok()) return std::string();
  Result<CheckSslResult> result = Judge<CheckSslResult>(*this, "check_ssl", reply, kCodeNot200);
  if (!result.ok()) return result.status();
  // The result status is not tested; it travels inside the JSON, so the reader has to look at
  // "Status" there.
  return json::Encode(*result);
}

// The two error texts differ on purpose of the stage: the longer one means the HTTP status was not
// 200, the plain "code!=200" that the result status was not.
Status Torvel::ClearAllCache() {
  Result<ConnectionResult> result =
      Get<ConnectionResult>(*this, "clean_all_cache", {}, {"call torvel err ,code!=200"});
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Error("code!=200");
  return {};
}

Result<uint64_t> Torvel::ClearUrlCache(const std::string& url) {
  // The endpoint name stays set on the client, so an earlier ClearCache would otherwise send this
  // call to format_disk_cache_dir.km.
  SetCoreName("core.whm");
  Result<UrlCountResult> result = Get<UrlCountResult>(*this, "clean_cache", {{"url", url}}, kCodeNot200);
  if (!result.ok()) return result.status();
  return result->Count;
}

Status Torvel::ClearCache(const std::string& dir) {
  // Selects another endpoint for this and later calls on the same client; a following call that
  // needs "core.whm" must set it again, as ClearUrlCache does.
  SetCoreName("format_disk_cache_dir.km");
  Result<Reply> reply = GetHttp("", {{"dir", dir}});
  if (!reply.ok()) return reply.status();
  // There is no operation name in this call, so the endpoint name stands in for it in the
  // diagnostic line.
  Status status = CheckCode(*this, GetCorename(), *reply, kCodeNot200);
  if (!status.ok()) return status;
  // The answer is searched as plain text and not decoded as XML; success is recognised by this
  // phrase alone, wherever it stands in the body.
  if (reply->Body.find("format disk cache done") == std::string::npos) {
    return Status::Error("format disk cache fail");
  }
  return {};
}

Result<std::string> Torvel::DumpFlow(int64_t extend) {
  Result<FlowResult> result = Get<FlowResult>(*this, "dump_flow", {{"extend", extend}}, kCallFailed);
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Error(kCredentialError);
  return result->Flow;
}

Result<std::string> Torvel::DumpLoad() {
  Result<Reply> reply = GetHttp("dump_load", {});
  if (!reply.ok()) return reply.status();
  // A bad HTTP status yields the formatted code and status text, and nothing is printed for it.
  Status status = CheckCode(*this, "dump_load", *reply, {nullptr, false});
  if (!status.ok()) return status;
  LoadResult result;
  if (!DecodeReply(reply->Body, "dump_load", result).ok()) return std::string();
  return result.Load;
}

Result<std::vector<ModuleInfo>> Torvel::GetAllModule() {
  Result<ModuleListResult> result = Get<ModuleListResult>(*this, "list_dso", {}, {kNoModuleSupport});
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Error(kNoModuleSupport);
  return result->Dso;
}

Result<std::string> Torvel::GetConnect(const std::string& vhost) {
  Params params;
  // An empty host name drops the filter parameter from the request.
  if (!vhost.empty()) params.emplace("vh", vhost);
  Result<ConnectionResult> result = Get<ConnectionResult>(*this, "get_connection", params, kCodeNot200);
  if (!result.ok()) return result.status();
  return result->Connection;
}

Result<Info> Torvel::GetInfo() {
  ReplyHead head;
  Result<InfoResult> result = Get<InfoResult>(*this, "info", {}, kCodeNot200, &head);
  if (!result.ok()) return result.status();
  Info info{head.xml_name, head.whm_version, *result};
  info.Ret.Local_time = LocalTimeRfc3339(*node_->clock);
  info.Ret.Cdn_version = kAgentVersion;
  return info;
}

Result<VhInfoResult> Torvel::GetVhInfo(const std::string& vh) {
  Result<VhInfoResult> result = Get<VhInfoResult>(*this, "info_vh", {{"name", vh}}, kCallFailed);
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Error(kCredentialError);
  return result;
}

Result<json::Value> Torvel::GetVhostConfigInfo(const std::string& vh, const std::string& table_name,
                                               const std::string& access) {
  // The listing is converted from XML to JSON instead of being decoded into a fixed record,
  // because `chain` may take several shapes and is handed on as it comes.
  Result<Reply> reply = GetHttp(
      "list_chain", {{"vh", vh}, {"table_name", table_name}, {"access", access}, {"detail", 1}});
  if (!reply.ok()) return reply.status();
  Status status = CheckCode(*this, "list_chain", *reply, kCallFailed);
  if (!status.ok()) return status;
  Result<std::string> text = XmlToJson(reply->Body);
  if (!text.ok()) return text.status();
  VhInfoConfig config;
  status = json::Decode(*text, config);
  if (!status.ok()) return status;
  const VhInfoChainResult& result = config.list_chain.result;
  if (result.status == "200") return result.table_info.table.chain;
  // On a refused request the whole converted reply is printed, since the returned error carries
  // only the status.
  Printf("%s\n", *text);
  return Status::Errorf("the torvel return status[%s]", result.status);
}

Status Torvel::LogDrill() {
  Result<Reply> reply = GetHttp("log_drill", {});
  if (!reply.ok()) return reply.status();
  Status status = CheckCode(*this, "log_drill", *reply, kCodeNot200);
  if (!status.ok()) return status;
  StatusResult result;
  status = DecodeReply(reply->Body, "log_drill", result);
  // Decoding is done here rather than through Get so that its error can be printed before it is
  // returned.
  if (!status.ok()) {
    Printf("get log_drll info,err[%s]\n", status.message());
    return status;
  }
  if (result.Status != "200") return Status::Error("torvel error");
  return {};
}

// Sent by POST, which keeps the new password out of the URL that callTorvel prints. The client's
// own stored credentials are not updated, so later calls on it still sign in with the old ones.
Status Torvel::Passwd(const std::string& user, const std::string& passwd, const std::string& ips) {
  Result<StatusResult> result = Post<StatusResult>(
      *this, "change_admin_password",
      {{"admin_user", user}, {"admin_passwd", passwd}, {"admin_ips", "~127.0.0.1|" + ips}},
      kCodeNot200);
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Errorf("torvel returns error,code=%s", result->Status);
  return {};
}

Result<std::string> Torvel::Querydomain(const std::string& domain) {
  Result<Reply> reply = GetHttp("query_domain", {{"domain", domain}});
  // As in Check_Ssl, an unreachable server gives an empty string, whereas HTTP and decoding errors
  // are returned as errors.
  if (!reply.ok()) return std::string();
  Result<QueryDomainResult> result = Judge<QueryDomainResult>(*this, "query_domain", reply, kCodeNot200);
  if (!result.ok()) return result.status();
  return json::Encode(*result);
}

Status Torvel::Reportip(const std::string& ips) {
  Result<StatusResult> result = Post<StatusResult>(*this, "report_ip", {{"ips", ips}}, kCodeNot200);
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Errorf("torvel return status[%s]", result->Status);
  return {};
}

Result<std::string> Torvel::ServerInfo(const std::string& name) {
  Params params;
  // The name goes out with exactly one added "$" at most: "web" becomes "$web", and "$web" stays
  // as it is. An empty name sends no parameter.
  if (!name.empty()) params.emplace("name", name.starts_with("$") ? name : "$" + name);
  Result<NodeResult> result = Get<NodeResult>(*this, "server_info", params, kCodeNot200);
  if (!result.ok()) return result.status();
  // Here 502 is the status inside the reply document, not the HTTP status, and it is tested before
  // the general case to get its own message.
  if (result->Status == "502") return Status::Error("节点torvel不支持该接口");
  if (result->Status != "200") return Status::Error(kCredentialError + result->Status);
  return result->Node;
}

// Uses the same operation name as ClearUrlCache, but by POST, on the endpoint currently set, and
// with the result status judged. The received status itself becomes the error text.
Status Torvel::VhostCacheClear(const std::string& url) {
  Result<CountResult> result = Post<CountResult>(*this, "clean_cache", {{"url", url}}, kCodeNot200);
  if (!result.ok()) return result.status();
  if (result->Status != "200") return Status::Error(result->Status);
  return {};
}

}  // namespace qv

#pragma once
// Client of the web server's admin interface: HTTP calls of the form
// http://127.0.0.1:3311/core.whm?whm_call=<op>&<params> with Basic
// authorisation, tried over the installation's unix socket (../torvel.manage)
// first and over TCP only when the socket exchange fails at the transport
// level. Replies are XML documents judged per operation.
//
// A Torvel holds the credentials it was built with and the node it serves; build
// one per task (newTorvel) and drop it after its calls. It is not shared
// between threads and needs no lock. The admin password is never printed.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "util/http.h"
#include "util/json.h"
#include "util/status.h"
#include "webadmin/records.h"

namespace qv {

class Torvel {
 public:
  // Keys "torvel_user", "torvel_passwd", "torvel_port"; missing or empty
  // values take the defaults.
  using Conf = std::map<std::string, std::string>;
  using Params = myutils::Params;
  using Reply = myutils::Result;

  struct Credentials {
    std::string user;
    std::string password;
    std::string port;
  };

  // `node` (paths, configuration) outlives the client.
  explicit Torvel(const Node& node, Conf conf = {}) : node_(&node), conf_(std::move(conf)) {}
  // The endpoint file; empty means "core.whm". Lasts for this client only.
  Torvel& SetCoreName(std::string name);

  // One transport attempt of a call: where it went ("unix socket <path>",
  // "tcp <host:port>") and how its exchange ended.
  struct Attempt {
    std::string where;
    Status status;
  };
  // Appends every later attempt of this client to `attempts` (null: none),
  // for a report that names each address tried.
  Torvel& RecordAttempts(std::vector<Attempt>* attempts) {
    attempts_ = attempts;
    return *this;
  }
  std::string GetCorename() const;
  std::string GetConfValue(const std::string& key) const;
  std::string GetUser() const;      // "admin" when unset
  std::string GetPassword() const;  // the configured default admin password when unset
  std::string GetPort() const;      // always "3311": the setting is reported, not used
  Credentials GetUserPassAndPort() const;

  // "http://127.0.0.1:3311/<endpoint>?whm_call=<op>&", or without the
  // operation part when `whm_call` is empty.
  std::string createTorvelUrl(std::string_view whm_call) const;
  // "Basic " + base64(user ":" password).
  std::string makeAuth() const;

  // One call: the URL with the GET parameters appended, the POST
  // parameters as the body. Attempt 0 goes through the unix socket, attempt 1
  // (only if attempt 0 failed at the transport level) over TCP. Returns the
  // reply of any HTTP status, or the last attempt's transport error. A method
  // other than GET or POST fails before connecting.
  Result<Reply> callTorvel(std::string_view whm_call, const Params* get, const Params* post,
                           std::string_view method);
  Result<Reply> GetHttp(std::string_view whm_call, const Params& params);
  Result<Reply> PostHttp(std::string_view whm_call, const Params& params);

  // "." reloads all configuration ("reload"); "" reloads every site and a
  // name that site ("reload_vh").
  Status ReloadVh(const std::string& name);
  // Reloads the access-rule file of site `name`.
  Status ReloadVhAccess(const std::string& name);

  // The operations of the admin interface (operations.cpp).
  Result<std::string> CacheInfo(const std::string& url);  // JSON of the whole reply
  Status CachePrefetch(const std::string& url);
  // JSON of the result part; "" without error when the server is unreachable.
  Result<std::string> Check_Ssl(const std::string& vhost, const std::string& domain);
  Status ClearAllCache();
  Result<uint64_t> ClearUrlCache(const std::string& url);  // the count, whatever the status
  Status ClearCache(const std::string& dir);               // format_disk_cache_dir.km
  Result<std::string> DumpFlow(int64_t extend);
  Result<std::string> DumpLoad();  // "" when the reply does not decode
  Result<std::vector<ModuleInfo>> GetAllModule();
  Result<std::string> GetConnect(const std::string& vhost);
  Result<Info> GetInfo();
  Result<VhInfoResult> GetVhInfo(const std::string& vh);
  // The site's rule chains as converted from the XML listing.
  Result<json::Value> GetVhostConfigInfo(const std::string& vh, const std::string& table_name,
                                         const std::string& access);
  Status LogDrill();
  Status Passwd(const std::string& user, const std::string& passwd, const std::string& ips);
  // JSON of the result part; "" without error when the server is unreachable.
  Result<std::string> Querydomain(const std::string& domain);
  Status Reportip(const std::string& ips);
  Result<std::string> ServerInfo(const std::string& name);
  Status VhostCacheClear(const std::string& url);

 private:
  const Node* node_;
  Conf conf_;
  std::string corename_;
  std::vector<Attempt>* attempts_ = nullptr;
};

// A client with the node's stored credentials (settings "torvel_user",
// "torvel_passwd", "torvel_port").
Torvel newTorvel(const Node& node);
}  // namespace qv

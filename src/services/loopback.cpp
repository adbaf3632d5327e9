#include "services/loopback.h"

#include <microhttpd.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/version.h"
#include "master/socket.h"
#include "render/item_records.h"
#include "services/captcha.h"
#include "services/http_daemon.h"
#include "services/status_page.h"
#include "store/db.h"
#include "store/site_items.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text_util.h"

namespace qv {

// A request as it arrives: its method and the first value of each field of
// a form body (URL-encoded or multipart).
struct LoopbackServer::Request {
  Request(MHD_Connection* connection, std::string method);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Takes the next piece of the body; past the bound only counts it.
  void Take(const char* data, size_t size);
  // The first value of `key` in the form body; "" when absent.
  std::string BodyValue(const std::string& key) const;
  // The first value of `key` in the form body, else in the query; "" when absent.
  std::string FormValue(const std::string& key) const;

  MHD_Connection* connection;
  std::string method;
  size_t body_size = 0;
  MHD_PostProcessor* post = nullptr;  // null for a body that is no form
  std::map<std::string, std::string> body_form;
  std::string* filling = nullptr;  // the value still arriving, when it is a first one
};

struct LoopbackServer::Reply {
  unsigned status = MHD_HTTP_OK;
  std::string body;
  std::vector<std::pair<const char*, std::string>> headers;
};

namespace {

using Request = LoopbackServer::Request;
using Reply = LoopbackServer::Reply;

constexpr size_t kMaxBody = 64 * 1024;  // a form body beyond this is refused
constexpr size_t kPostBuffer = 4096;
constexpr const char* kTextType = "text/plain; charset=utf-8";

MHD_Result OnField(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                   const char* data, uint64_t offset, size_t size) {
  auto& request = *static_cast<Request*>(cls);
  if (offset == 0) {
    auto [field, first] = request.body_form.emplace(key, "");
    request.filling = first ? &field->second : nullptr;
  }
  if (request.filling && size > 0) request.filling->append(data, size);
  return MHD_YES;
}

// A reply of a status and a text; the text gets a line feed.
Reply StatusText(unsigned status, const std::string& text) {
  return {status,
          text + "\n",
          {{MHD_HTTP_HEADER_CONTENT_TYPE, kTextType},
           {MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff"}}};
}

// A status alone, without body or header.
Reply Bare(unsigned status) { return {status, "", {}}; }

Reply Plain(std::string body) {
  return {MHD_HTTP_OK, std::move(body), {{MHD_HTTP_HEADER_CONTENT_TYPE, kTextType}}};
}

Reply Index(const Request&) {
  Printf("a");
  return Plain("404 page not found");
}

Reply Hello(const Request&) { return Plain(std::string(kHelloReply)); }

Reply CaptchaImage(Captcha& captcha, const Request& request) {
  Reply reply{MHD_HTTP_OK,
              "",
              {{MHD_HTTP_HEADER_CONTENT_TYPE, "image/png"},
               {MHD_HTTP_HEADER_CACHE_CONTROL, "public,max-age=3600,static"}}};
  std::string v = request.FormValue("v");
  if (v.empty()) {
    Printf("png v is empty");
    return reply;
  }
  // Digits the image cannot show get the empty reply too.
  Result<std::string> png = captcha.Png(v);
  if (!png.ok()) {
    Printf("png is nil");
    return reply;
  }
  reply.body = std::move(*png);
  return reply;
}

// The expected value of the domain validation of a site's certificate.
Reply Ssl(const Node& node, const Request& request) {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return StatusText(MHD_HTTP_FORBIDDEN, "get db failed");
  std::string vhost = request.FormValue("vh");
  int64_t id = myutils::Intval(request.FormValue("id"));
  if (id == 0 || vhost.empty()) return StatusText(MHD_HTTP_FORBIDDEN, "param error");
  Result<std::string> value = vhost_configs::GetRowValue(**db, vhost, "sslmaster", id);
  // A missing row reads as an empty value, which then fails to decode.
  if (!value.ok() && !value.status().Is(kNotFound)) {
    return StatusText(MHD_HTTP_FORBIDDEN, value.status().message());
  }
  SslMasterInfo info;
  Status decoded = json::Decode(value.ok() ? *value : std::string(), info);
  if (!decoded.ok()) return StatusText(MHD_HTTP_FORBIDDEN, decoded.message());
  return StatusText(MHD_HTTP_OK, info.Sha1_value);
}

Reply Jump(const Node& node) {
  if (!Db::OpenFile(node.paths.Db()).ok()) return StatusText(MHD_HTTP_FORBIDDEN, "get db failed");
  return Bare(MHD_HTTP_OK);
}

// The sequence numbers of the settings that operators see.
constexpr std::pair<const char*, const char*> kSeqs[] = {
    {"sync_seq", "The next command sequence number expected."},
    {"full_sync_seq", "The full synchronisation in progress; 0 when none."},
    {"full_sync_offset", "The last command applied of the full synchronisation."},
};

// Counts and states only; the sequence numbers as the settings hold them now.
Reply Metrics(const Counters& counters, const SettingsCache& settings) {
  std::vector<MetricFamily> families = counters.Families();
  for (const auto& [key, help] : kSeqs) {
    families.push_back({std::string("qvslave_") + key, help, "gauge", {{{}, settings.Int(key)}}});
  }
  return {
      MHD_HTTP_OK, RenderMetrics(families), {{MHD_HTTP_HEADER_CONTENT_TYPE, kMetricsContentType}}};
}

// The settings as numbers; none while they are not read (a broken store at
// start).
class Settings {
 public:
  explicit Settings(const SettingsCache& settings)
      : settings_(settings), read_(!settings.Snapshot().empty()) {}
  std::optional<int64_t> operator()(const std::string& key) const {
    return read_ ? std::optional(settings_.Int(key)) : std::nullopt;
  }

 private:
  const SettingsCache& settings_;
  bool read_;
};

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The node as things are now, for the page and the JSON alike.
StatusView View(const Node& node, const Counters& counters, int64_t started) {
  Result<std::string> last = ReadFile(LastAddrPath(node.paths));
  const Settings setting(node.settings);
  std::optional<int64_t> kind = setting("router_flag");
  StatusView view{
      .version = kAgentVersion,
      .now = std::time(nullptr),
      .started = started,
      .master = node.config.master_host,
      .last_master = last.ok() ? *last : "",
      .seqs = {},
      .node = {.uid = setting("master_uid"),
               .sid = setting("master_sid"),
               .nid = setting("master_nid"),
               .kind = kind ? std::optional(static_cast<NodeKind>(*kind)) : std::nullopt,
               .host = HostName()},
      .counters = counters.Snap()};
  for (const auto& [key, help] : kSeqs) view.seqs.push_back({key, help, setting(key)});
  return view;
}

// Neither is kept by a cache or read as another type.
constexpr std::pair<const char*, const char*> kStatusHeaders[] = {
    {MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"},
    {MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff"},
};

Reply StatusReply(std::string body, const char* type) {
  Reply reply{MHD_HTTP_OK, std::move(body), {{MHD_HTTP_HEADER_CONTENT_TYPE, type}}};
  for (const auto& [name, value] : kStatusHeaders) reply.headers.emplace_back(name, value);
  return reply;
}

// The status page as things are now; site names at most, no value of the store.
Reply StatusHtml(const Node& node, const Counters& counters, int64_t started) {
  Reply reply = StatusReply(StatusPage(View(node, counters, started)), "text/html; charset=utf-8");
  // Nothing but the page itself and its inline style is loaded.
  reply.headers.emplace_back(MHD_HTTP_HEADER_CONTENT_SECURITY_POLICY,
                             "default-src 'none'; style-src 'unsafe-inline'");
  return reply;
}

Reply StatusJsonReply(const Node& node, const Counters& counters, int64_t started) {
  return StatusReply(StatusJson(View(node, counters, started)), "application/json");
}

MHD_Result Send(MHD_Connection* connection, const Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name, value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

LoopbackServer::Request::Request(MHD_Connection* connection, std::string method)
    : connection(connection), method(std::move(method)) {
  post = MHD_create_post_processor(connection, kPostBuffer, &OnField, this);
}

LoopbackServer::Request::~Request() {
  if (post) MHD_destroy_post_processor(post);
}

void LoopbackServer::Request::Take(const char* data, size_t size) {
  body_size += size;
  if (post && body_size <= kMaxBody) MHD_post_process(post, data, size);
}

std::string LoopbackServer::Request::BodyValue(const std::string& key) const {
  auto found = body_form.find(key);
  return found == body_form.end() ? "" : found->second;
}

std::string LoopbackServer::Request::FormValue(const std::string& key) const {
  if (body_form.contains(key)) return BodyValue(key);
  const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key.c_str());
  return value ? value : "";
}

// The library's callbacks; the request's state lives in the context pointer
// from its first call to its end.
struct LoopbackCallbacks {
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* path,
                              const char* method, const char*, const char* upload,
                              size_t* upload_size, void** context) {
    auto* request = static_cast<Request*>(*context);
    if (!request) {
      *context = new Request(connection, method);
      return MHD_YES;
    }
    if (*upload_size > 0) {
      request->Take(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (request->body_size > kMaxBody) return Send(connection, Bare(MHD_HTTP_CONTENT_TOO_LARGE));
    return Send(connection, static_cast<LoopbackServer*>(cls)->Dispatch(path, *request));
  }

  static void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Request*>(*context);
    *context = nullptr;
  }
};

LoopbackServer::LoopbackServer(const Node& node, ReportFunc report)
    : node_(node), report_(std::move(report)) {
  routes_ = {
      {"/", Index},
      {"/png", [this](const Request& request) { return CaptchaImage(captcha_, request); }},
      {"/TORVEL_CCIMG.php",
       [this](const Request& request) { return CaptchaImage(captcha_, request); }},
      {"/hello", Hello},
      {"/ssl", [this](const Request& request) { return Ssl(node_, request); }},
      {"/report", [this](const Request& request) { return Report(request); }},
      {"/jump", [this](const Request&) { return Jump(node_); }},
  };
}

LoopbackServer::LoopbackServer(const Node& node, ReportFunc report, const Counters& counters)
    : LoopbackServer(node, std::move(report)) {
  routes_.emplace("/metrics",
                  [this, &counters](const Request&) { return Metrics(counters, node_.settings); });
  const int64_t started = std::time(nullptr);
  routes_.emplace("/status", [this, &counters, started](const Request&) {
    return StatusHtml(node_, counters, started);
  });
  routes_.emplace("/status.json", [this, &counters, started](const Request&) {
    return StatusJsonReply(node_, counters, started);
  });
}

LoopbackServer::~LoopbackServer() {
  if (daemon_) MHD_stop_daemon(daemon_);
}

Status LoopbackServer::Start(const std::string& listen) {
  Result<int> fd = ListenTcp(listen);
  Result<MHD_Daemon*> daemon = fd.status();
  if (fd.ok()) {
    daemon = StartHttpDaemon(node_.config, *fd, &LoopbackCallbacks::OnRequest, this,
                             &LoopbackCallbacks::OnCompleted);
  }
  if (!daemon.ok()) {
    Printf("failed to listen port 3319,err=%s", daemon.status().message());
    return daemon.status();
  }
  daemon_ = *daemon;
  port_ = DaemonPort(daemon_);
  return {};
}

LoopbackServer::Reply LoopbackServer::Dispatch(const std::string& path,
                                               const Request& request) const {
  auto route = routes_.find(path);
  return route == routes_.end() ? Index(request) : route->second(request);
}

// Addresses to block, sent on to the master.
LoopbackServer::Reply LoopbackServer::Report(const Request& request) const {
  if (request.method != MHD_HTTP_METHOD_POST) return Bare(MHD_HTTP_NOT_FOUND);
  std::string ips = request.BodyValue("ips");
  Status status = report_(ips);
  if (!status.ok()) {
    Printf("report ips=[%s] error [%s]\n", ips, status.message());
    return Plain(status.message());
  }
  Printf("report ips=[%s] OK\n", ips);
  return Plain("OK");
}

}  // namespace qv

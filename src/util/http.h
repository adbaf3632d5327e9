#pragma once
// One HTTP/1.1 exchange over TCP, TLS or a unix socket (libcurl underneath).
// Every exchange asks the server to close the connection and uses its own
// connection; nothing is cached or pooled. A request object is not
// thread-safe: make a new one for every exchange (every attempt).

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/status.h"

namespace qv::myutils {

// Request header fields, one value per name. Names are sent in canonical
// form ("content-type" goes out as "Content-Type").
using HeaderMap = std::map<std::string, std::string>;
// Reply header fields: canonical name -> values in the order received.
using ReplyHeader = std::map<std::string, std::vector<std::string>>;

// What is known of a reply before its body: code, status text, header.
struct Response {
  int Code = 0;
  std::string Status;  // code and reason phrase, e.g. "200 OK"
  ReplyHeader Header;
};

// A whole reply.
struct Result {
  int Code = 0;
  std::string Status;
  std::string Body;
  ReplyHeader Header;
};

// Receives the reply body piece by piece while the exchange runs; returning
// false ends the exchange with an error.
using BodySink = std::function<bool(std::string_view chunk)>;

// The single file part of a multipart/form-data body. libcurl encodes it with
// a random boundary and the part header Content-Type
// "application/octet-stream", and sets the request's Content-Type to
// "multipart/form-data; boundary=...".
struct FormFile {
  std::string field;     // form field name
  std::string filename;  // file name announced in the part
  std::string content;   // the file's bytes
};

class HttpRequest {
 public:
  // Set with SetUnixClient: every connection leads to the socket at Addr,
  // whatever host and port the URL names (the URL still gives the request
  // line and the Host header).
  bool IsUnix = false;
  std::string Addr;
  // Tests only: a PEM file of roots trusted in place of the system's.
  std::string ca_file;

  HttpRequest& SetUnixClient(const std::string& addr);
  // The TLS-capable client: 30 s for the whole exchange, connect and TLS
  // handshake, keep-alive probes every 30 s, 30 s wait for "100 Continue";
  // connects from `addr` when it is an IP address (empty means any).
  // Certificates are verified against the system's roots. Plain http URLs
  // work too. Without it (and without IsUnix) no timeout applies.
  HttpRequest& SetHttpsClient(const std::string& addr);
  // The client of the node's own web server: every connection goes to
  // 127.0.0.1:`port` while the URL keeps the request line, the Host header and
  // the TLS name; the server's certificate is not checked. Connecting may take
  // `connect_seconds`; an exchange that receives nothing for `stall_seconds`
  // (whole seconds, at least 1) ends with an error. Bodies arrive in pieces
  // of at most 4096 bytes.
  HttpRequest& SetLocalClient(int port, double connect_seconds, double stall_seconds);
  // Connecting may take `connect_seconds`, the whole exchange
  // `total_seconds`, whatever the peer sends or keeps back.
  HttpRequest& SetLimits(double connect_seconds, double total_seconds);
  // `cancelled` is asked before each body piece and about once a second
  // while the exchange waits; true ends the exchange with an error.
  HttpRequest& SetCancel(std::function<bool()> cancelled);

  // Whole-reply exchanges. Only transport errors (including a malformed URL
  // and a failed body read) are errors; any HTTP status is a reply.
  qv::Result<Result> Get(const std::string& url, const HeaderMap& header = {});
  qv::Result<Result> Post(const std::string& url, const HeaderMap& header, std::string_view body);
  qv::Result<Result> Put(const std::string& url, const HeaderMap& header, std::string_view body);
  qv::Result<Result> Delete(const std::string& url, const HeaderMap& header = {});
  qv::Result<Result> Head(const std::string& url, const HeaderMap& header = {});
  // POST of a multipart/form-data body holding `file`.
  qv::Result<Result> PostForm(const std::string& url, const HeaderMap& header,
                              const FormFile& file);

  // Streaming exchanges: the body goes to `sink` as it arrives (response()
  // already holds the code and header then). A transport error after part
  // of the body was delivered is still returned as an error.
  qv::Result<Response> RawGet(const std::string& url, const HeaderMap& header,
                              const BodySink& sink);
  qv::Result<Response> RawPost(const std::string& url, const HeaderMap& header,
                               std::string_view body, const BodySink& sink);
  qv::Result<Response> RawPut(const std::string& url, const HeaderMap& header,
                              std::string_view body, const BodySink& sink);

  // The reply of the last exchange (status line and header).
  const Response& response() const { return response_; }

 private:
  struct Body;

  qv::Result<Response> Do(const char* method, const std::string& url, const HeaderMap& header,
                          const Body& body, const BodySink& sink);
  qv::Result<Result> ReadAll(const char* method, const std::string& url, const HeaderMap& header,
                             const Body& body);

  bool https_client_ = false;
  std::string local_addr_;
  struct LocalClient {
    int port = 0;
    double connect_seconds = 0;
    double stall_seconds = 0;
  };
  std::optional<LocalClient> local_client_;
  std::function<bool()> cancelled_;
  std::optional<std::pair<double, double>> limits_;  // connect, whole exchange
  Response response_;
};

// Go-style canonical header name: the first letter and every letter after a
// "-" upper case, the rest lower case; a name holding a byte that is not a
// token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A parameter value in its default text form: a text unchanged, an integer
// in decimal, a boolean as true or false.
class ParamValue {
 public:
  ParamValue(std::string text) : text_(std::move(text)) {}     // NOLINT: implicit by design
  ParamValue(const char* text) : text_(text) {}                // NOLINT
  ParamValue(bool value) : text_(value ? "true" : "false") {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) ParamValue(T value) : text_(std::to_string(value)) {}  // NOLINT
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
using Params = std::map<std::string, ParamValue>;

// `value` percent-encoded only where a byte would change the pairs of a
// query ("&", "+", "#", "%", blanks, control and non-ASCII bytes), so a URL
// with a query string arrives whole and ordinary values go out as they are.
std::string EscapeQueryValue(std::string_view value);

// "name=value" pairs joined by "&", every trailing "&" removed, each value
// through EscapeQueryValue. An empty map gives "".
std::string GetHttpRequestBody(const Params& para);

// An absolute http or https URL taken apart.
struct UrlParts {
  std::string scheme;  // "http" or "https"
  int port = 0;        // 0 when the URL names none
  std::string text;    // the URL in normal form, its empty path made "/"
};
qv::Result<UrlParts> ParseUrl(const std::string& url);

}  // namespace qv::myutils

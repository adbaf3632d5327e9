/*
 * Runs one HTTP exchange per call on a fresh libcurl easy handle and turns the outcome into a
 * status or a reply. The public verbs are thin wrappers: the whole-reply ones go through ReadAll,
 * which gathers the body into a string, the Raw ones hand the caller's sink straight to Do. Do
 * checks URL and fields, applies the client settings stored by the Set calls, then blocks in
 * curl_easy_perform while the callbacks fill response_ and feed the sink. Settings stay on the
 * object, so they must be made before the verb is called. The free functions at the end build and
 * take apart URLs and queries.
 */
#include "util/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "util/strings.h"

namespace qv::myutils {
namespace {

constexpr long kLimitSeconds = 30;
constexpr long kLocalBufferSize = 4096;

// Do and ParseUrl call this before they touch libcurl. The once_flag makes threads that arrive
// together wait until the single initialisation has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One overload per libcurl handle type lets a single deleter serve each CurlPtr; unique_ptr picks
// the matching cleanup from T and skips it for a null pointer.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// The range test drops blanks, control bytes, DEL and non-ASCII bytes; the list drops the
// printable separators. The parameter is unsigned so that bytes from 0x80 up do not turn negative.
bool IsTokenByte(unsigned char c) {
  static constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return c > 0x20 && c < 0x7f && kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes hold the larger, IPv6, form. Only the return code matters here; the parsed
  // address is thrown away.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// "Get", "Post"...: the operation word of transport errors.
std::string OpWord(std::string_view method) {
  std::string word(method.substr(0, 1));
  for (char c : method.substr(1)) word += static_cast<char>(std::tolower(c));
  return word;
}

// Collects the status line and header fields; a new status line (after an
// interim 1xx reply) starts over.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  // libcurl passes one header line per call, with its length and no terminating NUL. "HTTP/1.1 200
  // OK" is cut after the first space, leaving "200 OK" as the status text. The blank line that
  // ends the header has no colon and so changes nothing.
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    *response = Response{};
    size_t space = line.find(' ');
    if (space != std::string_view::npos) response->Status = TrimSpace(line.substr(space + 1));
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // A repeated field, such as two Set-Cookie lines, adds a second value under the same key
    // instead of replacing the first.
    response->Header[CanonicalHeaderKey(TrimSpace(line.substr(0, colon)))].emplace_back(
        TrimSpace(line.substr(colon + 1)));
  }
  // Returning any other count than the one received would make libcurl abort the exchange.
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  const auto& sink = *static_cast<const BodySink*>(user);
  // Zero for a non-empty piece tells libcurl the write failed, which is how a sink's false ends
  // the exchange.
  return sink(std::string_view(data, size * count)) ? size * count : 0;
}

// The map's keys are spelled as the caller wrote them, so a direct lookup of "Content-Type" would
// miss "content-type"; each name is made canonical before comparing.
bool HasField(const HeaderMap& header, std::string_view canonical) {
  for (const auto& [name, value] : header) {
    if (CanonicalHeaderKey(name) == canonical) return true;
  }
  return false;
}

// Only the caller's fields, in canonical form, and "Connection: close"; the
// empty "Content-Type:" and "Expect:" keep libcurl from adding its own.
qv::Result<CurlPtr<curl_slist>> HeaderFields(const HeaderMap& header, bool multipart) {
  std::vector<std::string> lines{"Connection: close"};
  for (const auto& [name, value] : header) {
    // A line break inside a name or value would start a new header line, and a NUL would cut the
    // line short at c_str() below. The explicit length 3 is needed because the literal would
    // otherwise end at its NUL. The error names the field but leaves its value out.
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Status::Error(fmt::format("invalid header field \"{}\"", name));
    }
    lines.push_back(CanonicalHeaderKey(name) + ": " + value);
  }
  // A multipart request must keep the Content-Type libcurl generates, since only that one carries
  // the boundary; removing it would leave the server unable to split the body.
  if (!multipart && !HasField(header, "Content-Type")) lines.emplace_back("Content-Type:");
  if (!HasField(header, "Expect")) lines.emplace_back("Expect:");
  curl_slist* list = nullptr;
  for (const std::string& line : lines) list = curl_slist_append(list, line.c_str());
  return CurlPtr<curl_slist>(list);
}

// Unix socket client: every connection goes to `path`.
void SetUnixOptions(CURL* h, const std::string& path) {
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, path.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kLimitSeconds);
}

// The TLS-capable client's limits and local address.
void SetHttpsOptions(CURL* h, const std::string& local_addr) {
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kLimitSeconds);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kLimitSeconds);  // TCP and TLS handshake
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kLimitSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kLimitSeconds);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kLimitSeconds * 1000);
  // The "host!" prefix makes libcurl read the text as an address or host name, never as the name
  // of a network interface. The temporary string is fine because libcurl copies string options.
  if (!local_addr.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, ("host!" + local_addr).c_str());
}

// The local web server's client: connection to 127.0.0.1, the URL's names
// kept, its certificate taken as it is, connect and stall limits.
CurlPtr<curl_slist> SetLocalOptions(CURL* h, int port, double connect_seconds,
                                    double stall_seconds) {
  CurlPtr<curl_slist> connect_to(
      curl_slist_append(nullptr, fmt::format("::127.0.0.1:{}", port).c_str()));
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  // lround yields the long that this variadic call expects; 0.25 seconds becomes 250.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::lround(connect_seconds * 1000));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit of 1 byte per second this ends a stalled exchange. A time of 0 would
  // switch the check off, so 0.4, which rounds to 0, is raised to 1, while 2.6 becomes 3.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(stall_seconds)));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kLocalBufferSize);
  return connect_to;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes libcurl abort the transfer. The pointer must lead to a
  // std::function<bool()>, which is what Do passes.
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// Sets the method and the body; the returned form (if any) must outlive the
// exchange.
CurlPtr<curl_mime> SetMethodAndBody(CURL* h, std::string_view method, const std::string_view* bytes,
                                    const FormFile* form) {
  CurlPtr<curl_mime> mime;
  if (form) {
    mime.reset(curl_mime_init(h));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, form->field.c_str());
    curl_mime_filename(part, form->filename.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data(part, form->content.data(), form->content.size());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (bytes) {
    // The explicit size lets the body hold NUL bytes and spares the view a terminator. libcurl
    // keeps only the pointer to the bytes, so they must stay alive until the exchange ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->data());
  }
  // HEAD needs NOBODY, because with only the method word changed libcurl would wait for a body
  // that never comes. GET is the default and a body already implies POST. Other words replace just
  // the method text: PUT travels as a POST-style body with "PUT" in the request line.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" && method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  return mime;
}

}  // namespace

// Exactly one of the members is used: none for GET/DELETE/HEAD.
struct HttpRequest::Body {
  const std::string_view* bytes = nullptr;
  const FormFile* form = nullptr;
};

HttpRequest& HttpRequest::SetUnixClient(const std::string& addr) {
  IsUnix = true;
  Addr = addr;
  return *this;
}

HttpRequest& HttpRequest::SetLocalClient(int port, double connect_seconds, double stall_seconds) {
  local_client_ = LocalClient{port, connect_seconds, stall_seconds};
  return *this;
}

HttpRequest& HttpRequest::SetLimits(double connect_seconds, double total_seconds) {
  limits_ = {connect_seconds, total_seconds};
  return *this;
}

HttpRequest& HttpRequest::SetCancel(std::function<bool()> cancelled) {
  cancelled_ = std::move(cancelled);
  return *this;
}

HttpRequest& HttpRequest::SetHttpsClient(const std::string& addr) {
  https_client_ = true;
  // Text that is not a literal IPv4 or IPv6 address is dropped without an error, and the system
  // then chooses the local address.
  local_addr_ = IsIpAddress(addr) ? addr : "";
  return *this;
}

qv::Result<Response> HttpRequest::Do(const char* method, const std::string& url,
                                     const HeaderMap& header, const Body& body,
                                     const BodySink& sink) {
  GlobalInit();
  std::string op = OpWord(method);
  // Parsing first gives a malformed URL its own "parse" error before any connection is tried. The
  // handle is declared ahead of the easy handle that refers to it, so it is destroyed later.
  CurlPtr<CURLU> parsed(curl_url());
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Status::Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  }
  qv::Result<CurlPtr<curl_slist>> fields = HeaderFields(header, body.form != nullptr);
  if (!fields.ok())
    return Status::Error(fmt::format("{} \"{}\": {}", op, url, fields.status().message()));

  CurlPtr<CURL> curl(curl_easy_init());
  CURL* h = curl.get();
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields->get());
  // Clears the previous reply, so after a failed exchange response() does not show an older one.
  response_ = Response{};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response_);
  // OnBody casts its pointer back to BodySink, so this variable must have exactly that type and
  // live until curl_easy_perform returns.
  BodySink guarded = sink;
  if (cancelled_) {
    // Asking here stops a fast stream between pieces; the progress callback covers the time when
    // no data arrives. The callback runs only with NOPROGRESS set to 0.
    guarded = [this, &sink](std::string_view chunk) { return !cancelled_() && sink(chunk); };
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &guarded);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // The unix socket wins when both clients were chosen, and the HTTPS limits are then not applied.
  if (IsUnix) {
    SetUnixOptions(h, Addr);
  } else if (https_client_) {
    SetHttpsOptions(h, local_addr_);
  }
  CurlPtr<curl_slist> connect_to;
  if (local_client_) {
    connect_to = SetLocalOptions(h, local_client_->port, local_client_->connect_seconds,
                                 local_client_->stall_seconds);
  }
  // This comes after the client options because the last timeout set wins: SetHttpsClient followed
  // by SetLimits(5, 60) gives 5 and 60 seconds, not 30 and 30.
  if (limits_) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::lround(limits_->first * 1000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::lround(limits_->second * 1000));
  }
  // Held in a variable although it is not read again: the form must exist while the exchange runs.
  CurlPtr<curl_mime> mime = SetMethodAndBody(h, method, body.bytes, body.form);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // libcurl may leave the buffer empty for some failures; the general text for the code is used
    // then.
    return Status::Error(
        fmt::format("{} \"{}\": {}", op, url, error[0] ? error : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  response_.Code = static_cast<int>(code);
  return response_;
}

qv::Result<Result> HttpRequest::ReadAll(const char* method, const std::string& url,
                                        const HeaderMap& header, const Body& body) {
  std::string content;
  BodySink sink = [&content](std::string_view chunk) {
    content.append(chunk);
    return true;
  };
  qv::Result<Response> reply = Do(method, url, header, body, sink);
  // When the transfer breaks off midway, the part of the body already gathered is discarded with
  // the error.
  if (!reply.ok()) return reply.status();
  // The moves take from the copy Do returned, so response() still holds its status and header
  // afterwards.
  return Result{reply->Code, std::move(reply->Status), std::move(content),
                std::move(reply->Header)};
}

qv::Result<Result> HttpRequest::Get(const std::string& url, const HeaderMap& header) {
  return ReadAll("GET", url, header, {});
}

qv::Result<Result> HttpRequest::Post(const std::string& url, const HeaderMap& header,
                                     std::string_view body) {
  return ReadAll("POST", url, header, {.bytes = &body});
}

qv::Result<Result> HttpRequest::Put(const std::string& url, const HeaderMap& header,
                                    std::string_view body) {
  return ReadAll("PUT", url, header, {.bytes = &body});
}

qv::Result<Result> HttpRequest::Delete(const std::string& url, const HeaderMap& header) {
  return ReadAll("DELETE", url, header, {});
}

qv::Result<Result> HttpRequest::Head(const std::string& url, const HeaderMap& header) {
  return ReadAll("HEAD", url, header, {});
}

qv::Result<Result> HttpRequest::PostForm(const std::string& url, const HeaderMap& header,
                                         const FormFile& file) {
  return ReadAll("POST", url, header, {.form = &file});
}

qv::Result<Response> HttpRequest::RawGet(const std::string& url, const HeaderMap& header,
                                         const BodySink& sink) {
  return Do("GET", url, header, {}, sink);
}

qv::Result<Response> HttpRequest::RawPost(const std::string& url, const HeaderMap& header,
                                          std::string_view body, const BodySink& sink) {
  return Do("POST", url, header, {.bytes = &body}, sink);
}

qv::Result<Response> HttpRequest::RawPut(const std::string& url, const HeaderMap& header,
                                         std::string_view body, const BodySink& sink) {
  return Do("PUT", url, header, {.bytes = &body}, sink);
}

std::string CanonicalHeaderKey(std::string_view name) {
  // All bytes are checked before anything changes, so a name is rewritten whole or not at all:
  // "x-request-ID" becomes "X-Request-Id", "my key" stays.
  for (char c : name) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return key;
}

std::string EscapeQueryValue(std::string_view value) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so each prints as two hex digits. "a b+c"
  // becomes "a%20b%2Bc"; "=" stays as it is.
  for (unsigned char c : value) {
    bool keep = c > 0x20 && c < 0x7f && c != '%' && c != '&' && c != '+' && c != '#';
    out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

std::string GetHttpRequestBody(const Params& para) {
  std::string body;
  // The map is ordered, so pairs come out sorted by name: b = "x y" and a = 1 give "a=1&b=x%20y".
  for (const auto& [name, value] : para) {
    body += name;
    body += '=';
    body += EscapeQueryValue(value.text());
    body += '&';
  }
  while (!body.empty() && body.back() == '&') body.pop_back();
  return body;
}

qv::Result<UrlParts> ParseUrl(const std::string& url) {
  GlobalInit();
  CurlPtr<CURLU> parsed(curl_url());
  // Copies one part out and frees libcurl's string; on failure `out` keeps its old value and the
  // code goes back to the caller.
  auto part = [&parsed](CURLUPart which, std::string& out) {
    char* text = nullptr;
    CURLUcode rc = curl_url_get(parsed.get(), which, &text, 0);
    if (rc == CURLUE_OK) out = text;
    curl_free(text);
    return rc;
  };
  UrlParts parts;
  std::string port;
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK) rc = part(CURLUPART_SCHEME, parts.scheme);
  if (rc == CURLUE_OK) rc = part(CURLUPART_URL, parts.text);
  if (rc == CURLUE_OK && part(CURLUPART_PORT, port) == CURLUE_OK) {
    std::from_chars(port.data(), port.data() + port.size(), parts.port);  // checked by the parser
  }
  if (rc != CURLUE_OK)
    return Status::Error(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
  // libcurl's parser also accepts other schemes it supports, so a URL that parsed well can still
  // be refused here.
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Status::Error(fmt::format("parse \"{}\": unsupported scheme", url));
  }
  return parts;
}

}  // namespace qv::myutils

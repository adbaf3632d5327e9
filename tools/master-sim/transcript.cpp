#include "transcript.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/file.h"

namespace qv::sim {
namespace {

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::unique_ptr<Transcript>> Transcript::Open(const std::string& path, bool time_us) {
  FILE* file = std::fopen(path.c_str(), "we");
  if (!file) return Status::Error("open transcript " + path + ": " + ErrnoText(errno));
  return std::unique_ptr<Transcript>(new Transcript(file, time_us));
}

Transcript::~Transcript() { std::fclose(file_); }

void Transcript::Record(int conn, std::string_view event, const Json& fields) {
  int64_t us = NowUs();
  Json line = {{"ms", us / 1000}};
  if (time_us_) line["us"] = us;
  line.update(Json{{"conn", conn}, {"event", event}});
  line.update(fields);
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    fmt::print(stderr, "master-sim: cannot write the transcript: {}\n", ErrnoText(errno));
    std::exit(1);
  }
}

void SetBody(Json& fields, std::string_view body) {
  Json text = std::string(body);
  try {
    text.dump();  // throws on invalid UTF-8
    fields["body"] = std::move(text);
  } catch (const Json::type_error&) {
    fields["body_base64"] = Base64(body);
  }
}

}  // namespace qv::sim

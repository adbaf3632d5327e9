/*
 * Turns events into JSON lines and appends them to one file. Record and RecordSent add whole lines
 * to buffer_ under mutex_, then Written decides whether WriteOut passes them on at once or they
 * stay until Flush, a full buffer or the destructor. Timestamps are taken before the lock, so
 * lines from several threads may be slightly out of time order.
 */
#include "transcript.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>

#include "util/file.h"

namespace qv::sim {
namespace {

// Buffered lines beyond this are written out at once.
constexpr size_t kBufferBytes = 1 << 20;

// Wall clock and not the steady clock of the deadlines, because the transcript carries Unix time.
int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::unique_ptr<Transcript>> Transcript::Open(const std::string& path, bool time_us,
                                                     bool buffered) {
  FILE* file = std::fopen(path.c_str(), "we");
  if (!file) return Status::Error("open transcript " + path + ": " + ErrnoText(errno));
  // The buffer is ours, so a line never reaches the file in pieces.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return std::unique_ptr<Transcript>(new Transcript(file, time_us, buffered));
}

Transcript::~Transcript() {
  Flush();
  std::fclose(file_);
}

void Transcript::Record(int conn, std::string_view event, const Json& fields) {
  int64_t us = NowUs();
  Json line = {{"ms", us / 1000}};
  if (time_us_) line["us"] = us;
  line.update(Json{{"conn", conn}, {"event", event}});
  // Merged last, so a field named like one of the standard members replaces it.
  line.update(fields);
  // With the replace handler invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  buffer_ += text;
  Written();
}

// The same text Record makes of these members, without building the object:
// a burst of packages has a line each.
void Transcript::RecordSent(int conn, std::span<const SentPackage> packages) {
  int64_t us = NowUs();
  std::string prefix =
      time_us_ ? fmt::format(R"({{"ms":{},"us":{},"conn":{},"event":"sent",)", us / 1000, us, conn)
               : fmt::format(R"({{"ms":{},"conn":{},"event":"sent",)", us / 1000, conn);
  // Held over the whole loop, so the lines of one burst stay together.
  std::lock_guard lock(mutex_);
  for (const SentPackage& p : packages) {
    buffer_ += prefix;
    fmt::format_to(std::back_inserter(buffer_), "\"op\":{},\"seq\":{},\"size\":{}}}\n", p.op, p.seq,
                   p.size);
  }
  Written();
}

void Transcript::Flush() {
  std::lock_guard lock(mutex_);
  WriteOut();
}

void Transcript::Written() {
  if (!buffered_ || buffer_.size() >= kBufferBytes) WriteOut();
}

void Transcript::WriteOut() {
  if (buffer_.empty()) return;
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
    fmt::print(stderr, "master-sim: cannot write the transcript: {}\n", ErrnoText(errno));
    std::exit(1);
  }
  buffer_.clear();
}

void SetBody(Json& fields, std::string_view body) {
  Json text = std::string(body);
  try {
    // The result is discarded; the call serves only as the test. It comes before `fields` is
    // touched, so one call sets just one of the two members.
    text.dump();  // throws on invalid UTF-8
    fields["body"] = std::move(text);
  } catch (const Json::type_error&) {
    fields["body_base64"] = Base64(body);
  }
}

}  // namespace qv::sim

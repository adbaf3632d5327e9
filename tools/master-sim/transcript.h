#pragma once
// The transcript: one JSON object per line for everything the master saw,
// written as it happens, or buffered and written out whenever the program is
// about to wait: a reader sees every line while the master waits for the
// agent.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "scenario.h"

namespace qv::sim {

// A package handed to the socket, for its "sent" line.
struct SentPackage {
  uint16_t op = 0;
  int64_t seq = 0;
  size_t size = 0;  // of the uncompressed body
};

class Transcript {
 public:
  // `time_us`: every line also carries "us", the same moment in microseconds.
  // `buffered`: lines wait in memory for Flush (or a full buffer).
  static Result<std::unique_ptr<Transcript>> Open(const std::string& path, bool time_us = false,
                                                  bool buffered = false);
  ~Transcript();  // writes out what is buffered

  // Adds {"ms": <Unix time in ms>, "conn": conn, "event": event, ...fields}.
  // A transcript that cannot be written ends the program (status 1): a run
  // whose record is lost is worthless. Safe from several threads.
  void Record(int conn, std::string_view event, const Json& fields = Json::object());
  // A "sent" line {op, seq, size} for each package, all with this moment.
  void RecordSent(int conn, std::span<const SentPackage> packages);
  // Writes the buffered lines to the file.
  void Flush();

 private:
  Transcript(FILE* file, bool time_us, bool buffered)
      : file_(file), time_us_(time_us), buffered_(buffered) {}
  void Written();   // under mutex_, after lines were added to the buffer
  void WriteOut();  // under mutex_

  std::mutex mutex_;    // the buffer and the file
  std::string buffer_;  // whole lines only
  FILE* file_;
  bool time_us_;
  bool buffered_;
};

// Sets "body" to the text when it is valid UTF-8, else "body_base64".
void SetBody(Json& fields, std::string_view body);

}  // namespace qv::sim

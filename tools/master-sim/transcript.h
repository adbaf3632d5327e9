#pragma once
// The transcript: one JSON object per line for everything the master saw,
// written and flushed as it happens so that a test can read it at any time.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "scenario.h"

namespace qv::sim {

class Transcript {
 public:
  // `time_us`: every line also carries "us", the same moment in microseconds.
  static Result<std::unique_ptr<Transcript>> Open(const std::string& path, bool time_us = false);
  ~Transcript();

  // Writes {"ms": <Unix time in ms>, "conn": conn, "event": event, ...fields}.
  // A transcript that cannot be written ends the program (status 1): a run
  // whose record is lost is worthless. Safe from several threads.
  void Record(int conn, std::string_view event, const Json& fields = Json::object());

 private:
  Transcript(FILE* file, bool time_us) : file_(file), time_us_(time_us) {}
  std::mutex mutex_;  // one line at a time
  FILE* file_;
  bool time_us_;
};

// Sets "body" to the text when it is valid UTF-8, else "body_base64".
void SetBody(Json& fields, std::string_view body);

}  // namespace qv::sim

#pragma once
// Captcha images of the anti-CC challenge: digits drawn with seven-segment
// strokes into a small PNG, each image distorted with fresh randomness.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"
#include "util/status.h"

namespace qv {

inline constexpr int kCaptchaWidth = 160;
inline constexpr int kCaptchaHeight = 100;
// More digits would be too narrow to read in kCaptchaWidth pixels.
inline constexpr size_t kCaptchaMaxDigits = 6;

// Draws the images; safe to call from any thread. Keeps one workspace (an
// encoder's memory and a random generator seeded from the system's entropy
// source) for each image ever drawn at the same time, however many
// connections ask.
class Captcha {
 public:
  Captcha();
  ~Captcha();

  // The PNG image (kCaptchaWidth x kCaptchaHeight, RGB) of the digits of
  // `v`, one digit per byte from its low four bits ('0'..'9' give 0..9). Two
  // calls with the same `v` give different images. Fails when `v` cannot be
  // shown: empty, longer than kCaptchaMaxDigits, or a byte whose low four
  // bits are above 9.
  Result<std::string> Png(std::string_view v) EXCLUDES(mutex_);

 private:
  struct Workspace;
  std::unique_ptr<Workspace> Take() EXCLUDES(mutex_);
  void Give(std::unique_ptr<Workspace> workspace) EXCLUDES(mutex_);

  Mutex mutex_;
  std::vector<std::unique_ptr<Workspace>> free_ GUARDED_BY(mutex_);
};

}  // namespace qv

#pragma once
// Captcha images of the anti-CC challenge: digits drawn with seven-segment
// strokes into a small PNG, each image distorted with fresh randomness.
// Keeps no state; safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qv {

inline constexpr int kCaptchaWidth = 160;
inline constexpr int kCaptchaHeight = 100;
// More digits would be too narrow to read in kCaptchaWidth pixels.
inline constexpr size_t kCaptchaMaxDigits = 6;

// The PNG image (kCaptchaWidth x kCaptchaHeight, RGB) of the digits of `v`,
// one digit per byte from its low four bits ('0'..'9' give 0..9). Two calls
// with the same `v` give different images. Fails when `v` cannot be shown:
// empty, longer than kCaptchaMaxDigits, or a byte whose low four bits are
// above 9.
Result<std::string> CaptchaPng(std::string_view v);

}  // namespace qv

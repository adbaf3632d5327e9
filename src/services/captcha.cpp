#include "services/captcha.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace qv {
namespace {

struct Point {
  double x, y;
};

struct Rgb {
  uint8_t r, g, b;
};

// The seven segments in a glyph box one unit wide and two high: a top,
// b upper right, c lower right, d bottom, e lower left, f upper left, g middle.
constexpr std::array<std::array<Point, 2>, 7> kSegments = {{
    {{{0, 0}, {1, 0}}},
    {{{1, 0}, {1, 1}}},
    {{{1, 1}, {1, 2}}},
    {{{0, 2}, {1, 2}}},
    {{{0, 1}, {0, 2}}},
    {{{0, 0}, {0, 1}}},
    {{{0, 1}, {1, 1}}},
}};

// The lit segments of each digit, bit i for kSegments[i].
constexpr std::array<uint8_t, 10> kDigitSegments = {
    0b0111111,  // 0: abcdef
    0b0000110,  // 1: bc
    0b1011011,  // 2: abdeg
    0b1001111,  // 3: abcdg
    0b1100110,  // 4: bcfg
    0b1101101,  // 5: acdfg
    0b1111101,  // 6: acdefg
    0b0000111,  // 7: abc
    0b1111111,  // 8: all
    0b1101111,  // 9: abcdfg
};

constexpr double kMargin = 6;  // pixels left free at both sides
constexpr double kMaxGlyphHeight = 56;

// Fresh randomness for one image, seeded from the system's entropy source.
class Dice {
 public:
  Dice() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    engine_.seed(seed);
  }
  double Uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  Rgb Color(int low, int high) {
    return {static_cast<uint8_t>(Int(low, high)), static_cast<uint8_t>(Int(low, high)),
            static_cast<uint8_t>(Int(low, high))};
  }

 private:
  std::mt19937 engine_;
};

class Canvas {
 public:
  explicit Canvas(Rgb background) {
    pixels_.reserve(kCaptchaWidth * kCaptchaHeight * 3);
    for (int i = 0; i < kCaptchaWidth * kCaptchaHeight; ++i) {
      pixels_.insert(pixels_.end(), {background.r, background.g, background.b});
    }
  }

  Rgb At(int x, int y) const {
    const uint8_t* p = &pixels_[Offset(x, y)];
    return {p[0], p[1], p[2]};
  }
  void Set(int x, int y, Rgb color) {
    if (x < 0 || y < 0 || x >= kCaptchaWidth || y >= kCaptchaHeight) return;
    uint8_t* p = &pixels_[Offset(x, y)];
    p[0] = color.r;
    p[1] = color.g;
    p[2] = color.b;
  }

  // A straight stroke with round ends, every pixel within `radius` of the
  // line from `from` to `to`.
  void Stroke(Point from, Point to, double radius, Rgb color) {
    int x0 = static_cast<int>(std::floor(std::min(from.x, to.x) - radius));
    int x1 = static_cast<int>(std::ceil(std::max(from.x, to.x) + radius));
    int y0 = static_cast<int>(std::floor(std::min(from.y, to.y) - radius));
    int y1 = static_cast<int>(std::ceil(std::max(from.y, to.y) + radius));
    for (int y = std::max(y0, 0); y <= std::min(y1, kCaptchaHeight - 1); ++y) {
      for (int x = std::max(x0, 0); x <= std::min(x1, kCaptchaWidth - 1); ++x) {
        if (Distance({x + 0.5, y + 0.5}, from, to) <= radius) Set(x, y, color);
      }
    }
  }

  const uint8_t* data() const { return pixels_.data(); }

 private:
  static size_t Offset(int x, int y) { return (static_cast<size_t>(y) * kCaptchaWidth + x) * 3; }

  static double Distance(Point p, Point a, Point b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double length2 = dx * dx + dy * dy;
    double t = length2 == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
  }

  std::vector<uint8_t> pixels_;
};

Result<std::vector<int>> Digits(std::string_view v) {
  if (v.empty()) return Status::Error("no digits");
  if (v.size() > kCaptchaMaxDigits) return Status::Errorf("more than %d digits", kCaptchaMaxDigits);
  std::vector<int> digits;
  for (char c : v) {
    int digit = static_cast<unsigned char>(c) & 0x0f;
    if (digit > 9) return Status::Errorf("byte 0x%02x is no digit", static_cast<unsigned char>(c));
    digits.push_back(digit);
  }
  return digits;
}

// One digit around `center`, `height` pixels tall, scaled, slanted and
// turned at random.
void DrawDigit(Canvas& canvas, int digit, Point center, double height, Dice& dice) {
  double scale = height / 2 * dice.Uniform(0.85, 1.1);
  double shear = dice.Uniform(-0.25, 0.25);
  double angle = dice.Uniform(-0.3, 0.3);
  double radius = std::max(1.5, height / 18 * dice.Uniform(0.8, 1.2));
  Rgb ink = dice.Color(0, 110);
  auto place = [&](Point p) {
    double dy = (p.y - 1) * scale;
    double dx = (p.x - 0.5) * scale + shear * dy;
    return Point{center.x + dx * std::cos(angle) - dy * std::sin(angle),
                 center.y + dx * std::sin(angle) + dy * std::cos(angle)};
  };
  for (size_t i = 0; i < kSegments.size(); ++i) {
    if (kDigitSegments[digit] & (1u << i)) {
      canvas.Stroke(place(kSegments[i][0]), place(kSegments[i][1]), radius, ink);
    }
  }
}

void DrawDigits(Canvas& canvas, const std::vector<int>& digits, Dice& dice) {
  double cell = (kCaptchaWidth - 2 * kMargin) / static_cast<double>(digits.size());
  double height = std::min(kMaxGlyphHeight, cell * 1.4);
  for (size_t i = 0; i < digits.size(); ++i) {
    Point center{kMargin + cell * (i + 0.5) + dice.Uniform(-0.1, 0.1) * cell,
                 kCaptchaHeight / 2.0 + dice.Uniform(-12, 12)};
    DrawDigit(canvas, digits[i], center, height, dice);
  }
}

void DrawDots(Canvas& canvas, Dice& dice) {
  for (int i = 0; i < 400; ++i) {
    canvas.Set(dice.Int(0, kCaptchaWidth - 1), dice.Int(0, kCaptchaHeight - 1),
               dice.Color(60, 200));
  }
}

// Thin lines across the digits, fainter than their strokes.
void DrawLines(Canvas& canvas, Dice& dice) {
  for (int i = dice.Int(3, 5); i > 0; --i) {
    Point from{dice.Uniform(0, kCaptchaWidth / 3.0), dice.Uniform(0, kCaptchaHeight)};
    Point to{dice.Uniform(kCaptchaWidth * 2 / 3.0, kCaptchaWidth), dice.Uniform(0, kCaptchaHeight)};
    canvas.Stroke(from, to, dice.Uniform(0.5, 0.9), dice.Color(40, 160));
  }
}

// Bends the whole picture along two sine waves: rows shift sideways, columns
// up and down.
Canvas Warp(const Canvas& source, Rgb background, Dice& dice) {
  constexpr double kTau = 2 * std::numbers::pi;
  auto wave = [&dice](int size, double low_period, double high_period) {
    double amplitude = dice.Uniform(2, 4), period = dice.Uniform(low_period, high_period);
    double phase = dice.Uniform(0, kTau);
    std::vector<int> shift(size);
    for (int i = 0; i < size; ++i) {
      shift[i] = static_cast<int>(std::lround(amplitude * std::sin(kTau * i / period + phase)));
    }
    return shift;
  };
  std::vector<int> row_shift = wave(kCaptchaHeight, 40, 80);
  std::vector<int> column_shift = wave(kCaptchaWidth, 60, 120);
  Canvas out(background);
  for (int y = 0; y < kCaptchaHeight; ++y) {
    for (int x = 0; x < kCaptchaWidth; ++x) {
      int sx = std::clamp(x + row_shift[y], 0, kCaptchaWidth - 1);
      int sy = std::clamp(y + column_shift[x], 0, kCaptchaHeight - 1);
      out.Set(x, y, source.At(sx, sy));
    }
  }
  return out;
}

Result<std::string> EncodePng(const Canvas& canvas) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kCaptchaWidth;
  image.height = kCaptchaHeight;
  image.format = PNG_FORMAT_RGB;
  image.flags = PNG_IMAGE_FLAG_FAST;
  std::string out(PNG_IMAGE_PNG_SIZE_MAX(image), '\0');
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, canvas.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Status::Error("png: " + message);
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<std::string> CaptchaPng(std::string_view v) {
  Result<std::vector<int>> digits = Digits(v);
  if (!digits.ok()) return digits.status();
  Dice dice;
  Rgb background = dice.Color(215, 255);
  Canvas canvas(background);
  DrawDots(canvas, dice);
  DrawDigits(canvas, *digits, dice);
  DrawLines(canvas, dice);
  return EncodePng(Warp(canvas, background, dice));
}

}  // namespace qv

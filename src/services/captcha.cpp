#include "services/captcha.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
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

// The randomness of one image, drawn from its workspace's generator.
class Dice {
 public:
  explicit Dice(std::mt19937& engine) : engine_(engine) {}
  double Uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  // Each channel uniform in [low, high] and independent of the others, taken
  // from one draw: its three digits in base high - low + 1.
  Rgb Color(int low, int high) {
    const int n = high - low + 1;
    int v = Int(0, n * n * n - 1);
    auto channel = [&] {
      auto c = static_cast<uint8_t>(low + v % n);
      v /= n;
      return c;
    };
    uint8_t r = channel(), g = channel(), b = channel();
    return {r, g, b};
  }

 private:
  std::mt19937& engine_;
};

class Canvas {
 public:
  Canvas() : pixels_(kRowBytes * kCaptchaHeight) {}

  // One row painted pixel by pixel, the others copied from it.
  void Fill(Rgb color) {
    for (int x = 0; x < kCaptchaWidth; ++x) Put(x, 0, color);
    for (int y = 1; y < kCaptchaHeight; ++y) {
      std::copy_n(pixels_.begin(), kRowBytes, pixels_.begin() + y * kRowBytes);
    }
  }

  void Set(int x, int y, Rgb color) {
    if (x < 0 || y < 0 || x >= kCaptchaWidth || y >= kCaptchaHeight) return;
    Put(x, y, color);
  }

  // A straight stroke with round ends, every pixel within `radius` of the
  // line from `from` to `to`. Each row is searched only where the part of the
  // line within `radius` of that row lies.
  void Stroke(Point from, Point to, double radius, Rgb color) {
    const Segment segment(from, to);
    const double radius2 = radius * radius;
    const double dy = to.y - from.y;
    int y0 = static_cast<int>(std::floor(std::min(from.y, to.y) - radius));
    int y1 = static_cast<int>(std::ceil(std::max(from.y, to.y) + radius));
    for (int y = std::max(y0, 0); y <= std::min(y1, kCaptchaHeight - 1); ++y) {
      double t0 = 0, t1 = 1;
      if (dy != 0) {
        double a = (y + 0.5 - radius - from.y) / dy, b = (y + 0.5 + radius - from.y) / dy;
        t0 = std::max(0.0, std::min(a, b));
        t1 = std::min(1.0, std::max(a, b));
      }
      double xa = from.x + t0 * (to.x - from.x), xb = from.x + t1 * (to.x - from.x);
      int x0 = static_cast<int>(std::floor(std::min(xa, xb) - radius));
      int x1 = static_cast<int>(std::ceil(std::max(xa, xb) + radius));
      for (int x = std::max(x0, 0); x <= std::min(x1, kCaptchaWidth - 1); ++x) {
        if (segment.Distance2({x + 0.5, y + 0.5}) <= radius2) Put(x, y, color);
      }
    }
  }

  // Bends the picture `source` into this one along two sine waves: rows
  // shift sideways by `row_shift`, columns up and down by `column_shift`.
  // Every pixel is written, so this canvas needs no filling first.
  void Warp(const Canvas& source, const std::vector<int>& row_shift,
            const std::vector<int>& column_shift) {
    std::array<int, kCaptchaWidth> source_x;  // of this row, in bytes
    for (int y = 0; y < kCaptchaHeight; ++y) {
      for (int x = 0; x < kCaptchaWidth; ++x) {
        source_x[x] = std::clamp(x + row_shift[y], 0, kCaptchaWidth - 1) * 3;
      }
      uint8_t* out = &pixels_[Offset(0, y)];
      for (int x = 0; x < kCaptchaWidth; ++x, out += 3) {
        int sy = std::clamp(y + column_shift[x], 0, kCaptchaHeight - 1);
        const uint8_t* in = &source.pixels_[sy * kRowBytes + source_x[x]];
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
    }
  }

  const uint8_t* Row(int y) const { return &pixels_[Offset(0, y)]; }

 private:
  static constexpr size_t kRowBytes = kCaptchaWidth * 3;

  // The line from `a` to `b`, with what every distance to it needs.
  struct Segment {
    Segment(Point a, Point b) : a(a), dx(b.x - a.x), dy(b.y - a.y) {
      double length2 = dx * dx + dy * dy;
      inverse_length2 = length2 == 0 ? 0 : 1 / length2;
    }
    // The squared distance from `p` to the segment.
    double Distance2(Point p) const {
      double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) * inverse_length2, 0.0, 1.0);
      double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
      return ex * ex + ey * ey;
    }
    Point a;
    double dx, dy, inverse_length2;
  };

  static size_t Offset(int x, int y) { return static_cast<size_t>(y) * kRowBytes + x * 3; }

  void Put(int x, int y, Rgb color) {
    uint8_t* p = &pixels_[Offset(x, y)];
    p[0] = color.r;
    p[1] = color.g;
    p[2] = color.b;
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
    int pixel = dice.Int(0, kCaptchaWidth * kCaptchaHeight - 1);  // x and y in one draw
    canvas.Set(pixel % kCaptchaWidth, pixel / kCaptchaWidth, dice.Color(60, 200));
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

// Bends the picture in `drawn` into `warped` along two random sine waves.
void Warp(const Canvas& drawn, Canvas& warped, Dice& dice) {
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
  warped.Warp(drawn, row_shift, column_shift);
}

// Memory for one image's encoder: the compressor's tables come from here
// instead of being allocated and returned to the system for every image.
// Freeing is a no-op; Reset() frees everything at once.
class Arena {
 public:
  void* Allocate(size_t size) {
    size = (size + 15) & ~size_t{15};
    if (size > buffer_.size() - used_) return nullptr;
    void* block = buffer_.data() + used_;
    used_ += size;
    return block;
  }
  void Reset() { used_ = 0; }

 private:
  // Nearly twice what one encoder takes (280 KB).
  alignas(16) std::array<std::byte, 512 * 1024> buffer_;
  size_t used_ = 0;
};

png_voidp ArenaAllocate(png_structp png, png_alloc_size_t size) {
  return static_cast<Arena*>(png_get_mem_ptr(png))->Allocate(size);
}
void ArenaFree(png_structp, png_voidp) {}

void AppendBytes(png_structp png, png_bytep data, size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}
void NoFlush(png_structp) {}

void PngError(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// The fastest compression and no row filters: an image is shown once, so
// its size matters less than the time to make it. On these images the
// run-length and Huffman-only strategies, the Sub and Up filters, a smaller
// window or hash all took longer and gave bigger files: the flat background
// repeats every 3 bytes, which only the default strategy matches in long runs.
Result<std::string> EncodePng(const Canvas& canvas, Arena& arena) {
  std::string error;
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &error, PngError, PngWarning,
                                              &arena, ArenaAllocate, ArenaFree);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) return Status::Error("png: out of memory");
  std::string out;
  out.reserve(8 * 1024);
  // Nothing with a destructor is made from here to the end: the error
  // handler jumps back here.
  if (setjmp(png_jmpbuf(png))) return Status::Error("png: " + error);
  png_set_write_fn(png, &out, AppendBytes, NoFlush);
  png_set_IHDR(png, info, kCaptchaWidth, kCaptchaHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < kCaptchaHeight; ++y) {
    png_write_row(png, canvas.Row(y));
  }
  png_write_end(png, nullptr);
  return out;
}

}  // namespace

struct Captcha::Workspace {
  Workspace() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(),
                       device(), device(), device(), device()};
    engine.seed(seed);
  }
  Arena arena;
  std::mt19937 engine;
  Canvas drawn, warped;  // reused: only their pixels change
};

Captcha::Captcha() = default;
Captcha::~Captcha() = default;

std::unique_ptr<Captcha::Workspace> Captcha::Take() {
  {
    MutexLock lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<Workspace> workspace = std::move(free_.back());
      free_.pop_back();
      return workspace;
    }
  }
  return std::make_unique<Workspace>();
}

void Captcha::Give(std::unique_ptr<Workspace> workspace) {
  workspace->arena.Reset();
  MutexLock lock(mutex_);
  free_.push_back(std::move(workspace));
}

Result<std::string> Captcha::Png(std::string_view v) {
  Result<std::vector<int>> digits = Digits(v);
  if (!digits.ok()) return digits.status();
  std::unique_ptr<Workspace> workspace = Take();
  Dice dice(workspace->engine);
  Canvas& canvas = workspace->drawn;
  canvas.Fill(dice.Color(215, 255));
  DrawDots(canvas, dice);
  DrawDigits(canvas, *digits, dice);
  DrawLines(canvas, dice);
  Warp(canvas, workspace->warped, dice);
  // The encoder's memory all comes from the arena: giving the workspace back
  // frees it, also after an error.
  Result<std::string> png = EncodePng(workspace->warped, workspace->arena);
  Give(std::move(workspace));
  return png;
}

}  // namespace qv

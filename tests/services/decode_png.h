#pragma once
// Decodes a PNG with libpng for the checks of captcha images.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

struct DecodedPng {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, row after row
};

// Fails the test when `data` is not a whole PNG.
inline DecodedPng DecodePng(const std::string& data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng out;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return out;
  }
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "broken PNG: " << image.message;
    png_image_free(&image);
    return {};
  }
  out.width = image.width;
  out.height = image.height;
  return out;
}

}  // namespace qv::test

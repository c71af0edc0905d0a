#include "image/triangle_scaler.h"

#include <algorithm>
#include <cmath>

namespace image {

TriangleScaler::Taps TriangleScaler::triangle_taps(uint32_t source, uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  const double scale = std::max(1.0, ratio);  // the filter widens only when shrinking
  const double support = scale;               // the triangle's radius is 1 source pixel times the scale
  Taps taps;
  taps.span = static_cast<uint32_t>(std::ceil(support) * 2 + 1);
  taps.first.resize(target);
  taps.count.resize(target);
  taps.weights.assign(static_cast<size_t>(target) * taps.span, 0.0f);
  for (uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * ratio;
    const auto lo = static_cast<int64_t>(std::floor(center - support));
    const auto hi = static_cast<int64_t>(std::ceil(center + support));
    const int64_t begin = std::clamp<int64_t>(lo, 0, source - 1);
    const int64_t end = std::clamp<int64_t>(hi, begin + 1, source);
    double total = 0;
    uint32_t n = 0;
    float* w = &taps.weights[static_cast<size_t>(i) * taps.span];
    for (int64_t s = begin; s < end && n < taps.span; ++s, ++n) {
      const double distance = std::abs((s + 0.5 - center) / scale);
      const double value = std::max(0.0, 1.0 - distance);
      w[n] = static_cast<float>(value);
      total += value;
    }
    if (total <= 0) {
      // The centre falls between taps of zero weight: take the nearest pixel.
      n = 1;
      w[0] = 1.0f;
      total = 1.0;
    }
    for (uint32_t k = 0; k < n; ++k) w[k] = static_cast<float>(w[k] / total);
    taps.first[i] = static_cast<uint32_t>(begin);
    taps.count[i] = n;
  }
  return taps;
}

namespace {

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace

TriangleScaler::TriangleScaler(uint32_t source_width, uint32_t source_height, uint32_t width, uint32_t height)
    : across_(triangle_taps(source_width, width)),
      down_(triangle_taps(source_height, height)),
      source_height_(source_height),
      ring_rows_(*std::max_element(down_.count.begin(), down_.count.end())),
      ring_(static_cast<size_t>(ring_rows_) * width * 4),
      sum_(static_cast<size_t>(width) * 4) {
  out_.width = width;
  out_.height = height;
  out_.rgba.resize(static_cast<size_t>(width) * height * 4);
}

void TriangleScaler::filter_across(const uint8_t* row, float* out) const {
  for (uint32_t x = 0; x < out_.width; ++x) {
    const float* w = &across_.weights[static_cast<size_t>(x) * across_.span];
    const uint8_t* p = row + static_cast<size_t>(across_.first[x]) * 4;
    float r = 0, g = 0, b = 0, a = 0;
    for (uint32_t k = 0; k < across_.count[x]; ++k, p += 4) {
      r += w[k] * p[0];
      g += w[k] * p[1];
      b += w[k] * p[2];
      a += w[k] * p[3];
    }
    out[x * 4] = r;
    out[x * 4 + 1] = g;
    out[x * 4 + 2] = b;
    out[x * 4 + 3] = a;
  }
}

void TriangleScaler::add_row(const uint8_t* rgba) {
  // Below the last output row's reach nothing reads the row.
  if (rows_out_ == out_.height || rows_in_ >= source_height_) return;
  const size_t stride = static_cast<size_t>(out_.width) * 4;
  filter_across(rgba, ring_.data() + (rows_in_ % ring_rows_) * stride);
  ++rows_in_;
  emit_ready_rows();
}

// Every output row whose taps have all arrived, in order. Its window is
// still in the ring: windows only move down, and none is longer than the
// ring, so none starts above the end of an earlier one less the ring.
void TriangleScaler::emit_ready_rows() {
  const size_t stride = static_cast<size_t>(out_.width) * 4;
  while (rows_out_ < out_.height && down_.first[rows_out_] + down_.count[rows_out_] <= rows_in_) {
    std::fill(sum_.begin(), sum_.end(), 0.0f);
    const float* w = &down_.weights[static_cast<size_t>(rows_out_) * down_.span];
    for (uint32_t k = 0; k < down_.count[rows_out_]; ++k) {
      const float* row = ring_.data() + ((down_.first[rows_out_] + k) % ring_rows_) * stride;
      const float weight = w[k];
      for (size_t i = 0; i < sum_.size(); ++i) sum_[i] += weight * row[i];
    }
    uint8_t* out = out_.rgba.data() + static_cast<size_t>(rows_out_) * stride;
    for (size_t i = 0; i < sum_.size(); ++i) out[i] = to_byte(sum_[i]);
    ++rows_out_;
  }
}

RgbaImage TriangleScaler::finish(bool has_alpha) && {
  out_.has_alpha = has_alpha;
  return std::move(out_);
}

}  // namespace image

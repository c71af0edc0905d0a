// Resizing of an RGBA image that arrives row by row, top to bottom, with a
// triangle (bilinear) filter whose support widens with the reduction, so that
// a shrink averages every source pixel. It holds only the few filtered rows
// that the output row being made still needs, never the whole source, so a
// decoder can feed it as it goes. Not thread-safe; one image per scaler.
#pragma once

#include <cstdint>
#include <vector>

#include "image/image_codec.h"

namespace image {

class TriangleScaler {
 public:
  // From source_width x source_height to exactly width x height; every side
  // at least 1.
  TriangleScaler(uint32_t source_width, uint32_t source_height, uint32_t width, uint32_t height);

  // The next source row (source_width * 4 bytes of RGBA); rows past the
  // source height are ignored.
  void add_row(const uint8_t* rgba);

  // The resized image once every source row has been added.
  RgbaImage finish(bool has_alpha) &&;

 private:
  // One axis of the filter: for each output index, the first source index
  // and the normalised weights of the source pixels it averages.
  struct Taps {
    std::vector<uint32_t> first;
    std::vector<uint32_t> count;
    std::vector<float> weights;  // `span` weights per output index
    uint32_t span = 0;
  };

  static Taps triangle_taps(uint32_t source, uint32_t target);
  void filter_across(const uint8_t* rgba, float* out) const;
  void emit_ready_rows();

  Taps across_;
  Taps down_;
  uint32_t source_height_;
  uint32_t ring_rows_;       // filtered source rows kept: the most any output row reads
  std::vector<float> ring_;  // row y in slot y % ring_rows_, width * 4 floats each
  std::vector<float> sum_;
  uint32_t rows_in_ = 0;   // source rows added
  uint32_t rows_out_ = 0;  // output rows made
  RgbaImage out_;
};

}  // namespace image

#pragma once
// How deep the reader keeps its fetches in flight (pg/reader.cpp).

#include <cstddef>

namespace pg {

// How many fetches to keep in flight ahead of the batch being mapped, so
// that the server produces later batches while this side maps one and the
// round trip is not paid once per batch: one more each time the next answer
// had not begun to arrive when it was wanted, up to `most`. A slow link or a
// slow server deepens the queue and a fast one keeps it short. Nothing is
// sent ahead before the first full batch.
class FetchDepth {
 public:
  static constexpr std::size_t most = 8;
  // After a full batch: the fetches to have in flight now. `waited`: the
  // batch had not begun to arrive when it was wanted.
  std::size_t after_full_batch(bool waited) {
    if (waited && ahead_ < most) ++ahead_;
    return ahead_;
  }

 private:
  std::size_t ahead_ = 1;
};

}  // namespace pg

#pragma once

// The plain forms of the service's hot kernels: one loop over every channel
// of every frame, byte by byte, stating what the fast kernel must compute. The
// unit tests compare the kernels with them, the benchmarks and the callgrind
// driver (bench/) measure the kernels beside them; the service carries none.

#include <cstddef>
#include <cstdint>

namespace quorvel {

// What blockPeaks (common/meter_kernel.h) computes.
void blockPeaksReference(const std::uint8_t* block, std::size_t stride, int channels,
                         std::size_t frames, std::int16_t* peaks);

// What widen24To32Channels (common/widen_kernel.h) writes.
void widen24To32ChannelsReference(const std::uint8_t* const* src, int channels, std::size_t samples,
                                  std::uint8_t* dst, std::size_t dst_step);

// What pack24Channels (record/sample_kernels.h) writes.
void pack24ChannelsReference(const std::uint8_t* src, std::size_t stride, int channels,
                             std::size_t frames, std::uint8_t* const* dst);

// What routeBlock (fileplayer/stereo_player.h) writes into one block.
void routeBlockReference(const std::int32_t* stereo, std::uint8_t* block, int channels, int left,
                         int right);

}  // namespace quorvel

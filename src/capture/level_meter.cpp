#include "capture/level_meter.h"

#include <cmath>

namespace plovern {
namespace {

constexpr double kFullScale = 32768.0;
constexpr double kSilenceDbfs = -120.0;

double dbfs_rounded(double magnitude) noexcept {
  // + 0.0 turns the -0.0 of a level just below full scale into 0.0, which is
  // how it reads in JSON.
  return std::round(20.0 * std::log10(magnitude / kFullScale) * 10.0) / 10.0 + 0.0;
}

}  // namespace

Level level_of(std::int32_t peak, std::uint64_t sum_squares, std::size_t count) noexcept {
  if (peak == 0) {
    return {kSilenceDbfs, kSilenceDbfs};
  }
  const double mean_square = static_cast<double>(sum_squares) / static_cast<double>(count);
  return {dbfs_rounded(peak), dbfs_rounded(std::sqrt(mean_square))};
}

}  // namespace plovern

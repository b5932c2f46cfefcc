// The tolerances of the application's tests, each named once: how far an
// independent tool's reading of what we wrote may be from what we meant.
// A test takes them with `using namespace jobs_test::tolerances;`.
#pragma once

namespace jobs_test::tolerances {

// Seconds a clip's length may miss by: AAC and H.264 frames round the ends
// of a clip or a cut.
constexpr double kDurationTolerance = 0.1;
// LU between a normalised track's loudness and ffmpeg's meter.
constexpr double kLoudnessTolerance = 1.0;
// dB between our peak and ffmpeg's true peak.
constexpr double kPeakTolerance = 0.5;
// A progress fraction read from a tool's output, as a float.
constexpr float kFractionTolerance = 1e-6f;

}  // namespace jobs_test::tolerances

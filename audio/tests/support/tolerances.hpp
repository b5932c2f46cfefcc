// The tolerances the audio tests share, each named once: how far an
// independent tool's reading of what we measured or wrote may be from ours.
// A test takes them with `using namespace velmorin_audio::tolerances;`.
#pragma once

namespace velmorin_audio::tolerances {

// LU between our loudness and FFmpeg's meter.
constexpr double kLoudnessToleranceLu = 0.1;
// dB between our true peak and the reference's (FFmpeg's meter, sox
// oversampled): both interpolate between the samples, each its own way.
constexpr double kTruePeakToleranceDb = 0.2;
// Seconds between ffprobe's length of a file and what it should hold: the
// container's frames round its ends.
constexpr double kProbedSecondsTolerance = 0.1;
// One step of a 16-bit sample read as a float: what rounding a sample to 16
// bits may move it by.
constexpr float kSixteenBitStep = 1.0f / 32768.0f;

}  // namespace velmorin_audio::tolerances

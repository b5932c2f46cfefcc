#!/usr/bin/env bash
# Seed corpora of the audio fuzz targets, made from small real files.
#   seeds.sh OUT BUILD   writes OUT/<target>/*; BUILD is the fuzz build folder
set -euo pipefail
out=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/mp3index" "$out/mp4" "$out/scan_cache" "$out/wav_layout"

# A tenth of a second is a handful of frames: enough for the index, small enough
# to mutate quickly.
sox -n -r 44100 -c 2 -b 16 "$tmp/st44.wav" synth 0.1 sine 440
sox -n -r 22050 -c 1 -b 16 "$tmp/mo22.wav" synth 0.1 sine 440
sox -n -r 8000 -c 1 -b 16 "$tmp/mo8.wav" synth 0.2 sine 440
lame --quiet -b 128 "$tmp/st44.wav" "$out/mp3index/cbr-stereo-info.mp3"
lame --quiet -V 5 -m m "$tmp/mo22.wav" "$out/mp3index/vbr-mpeg2-mono.mp3"
lame --quiet -b 8 "$tmp/mo8.wav" "$out/mp3index/mpeg25.mp3"
lame --quiet -t -p -b 96 --tt title --ta artist --add-id3v2 "$tmp/st44.wav" "$out/mp3index/crc-id3v1-id3v2.mp3"

# AAC carries its priming in an edit list; the picture-only files are silent videos.
ff() { ffmpeg -loglevel error -nostdin -y "$@"; }
ff -f lavfi -i sine=d=0.05 -c:a aac -b:a 32k "$out/mp4/aac.m4a"
ff -f lavfi -i color=s=16x16:d=0.08:r=25 -c:v mpeg4 "$out/mp4/picture-only.mp4"
ff -f lavfi -i color=s=16x16:d=0.08:r=25 -c:v mpeg4 -f mov "$out/mp4/picture-only.mov"
ff -f lavfi -i color=s=16x16:d=0.08:r=25 -f lavfi -i sine=d=0.08 -c:v mpeg4 -c:a aac -b:a 32k \
  -movflags +faststart "$out/mp4/picture-and-sound-faststart.m4v"

# Cache files written by our own analysis, keyed to the fuzz target's recording.
cp "$out/mp3index/vbr-mpeg2-mono.mp3" "$tmp/rec.mp3"
"$build/audio/scan_cache_seed" "$tmp/rec.mp3" "$out/scan_cache/mp3.idx"
"$build/audio/scan_cache_seed" "$tmp/mo22.wav" "$out/scan_cache/wav.idx"
mkdir -p "$out/loud_cache"
"$build/audio/loud_cache_seed" "$out/loud_cache/map.loud"
# The same files for the reader of cache files, after its first byte: as they
# are (0), and grown past their kind's bound (1).
mkdir -p "$out/cache_file"
for f in "$out"/scan_cache/*.idx "$out"/loud_cache/*.loud; do
  name=${f##*/}
  { printf '\0'; cat "$f"; } >"$out/cache_file/$name"
  { printf '\1'; cat "$f"; } >"$out/cache_file/grown-$name"
done

# WAV headers as recorders and editors write them: plain PCM, float, extensible
# 24-bit, a LIST chunk before the samples, an odd-length data chunk, and ADPCM.
sox -n -r 8000 -c 1 -b 16 "$out/wav_layout/pcm16.wav" synth 0.01 sine 440
sox -n -r 8000 -c 2 -e floating-point -b 32 "$out/wav_layout/float.wav" synth 0.01 sine 440
ff -f lavfi -i sine=d=0.01:r=8000 -ac 3 -c:a pcm_s24le "$out/wav_layout/extensible24.wav"
ff -f lavfi -i sine=d=0.01:r=8000 -c:a pcm_s16le -metadata title=t -metadata artist=a "$out/wav_layout/list.wav"
ff -f lavfi -i sine=d=0.01:r=8000 -c:a adpcm_ima_wav "$out/wav_layout/adpcm.wav"
sox -n -r 8000 -c 1 -b 8 "$out/wav_layout/odd.wav" synth 7s sine 440

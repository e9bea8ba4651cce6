#!/usr/bin/env bash
# Makes the WAV sources of the built-in samples (committed beside this
# script): three vocal sounds spoken by espeak-ng and six one-shots
# synthesised with sox. Mostly 11,025 Hz mono; the bell is 44,100 Hz.
# Run from anywhere: data/samples/make-samples.sh
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

voice() {  # name, text, pitch, speed
  espeak-ng -v en+f3 -p "$3" -s "$4" -w "$tmp/$1.wav" "$2"
  sox "$tmp/$1.wav" -r 11025 -c 1 -b 16 "$tmp/$1-trim.wav" silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse
  sox "$tmp/$1-trim.wav" "$1.wav" norm -1 fade t 0.005 0 0.03
}
voice 00-velmora "velmora" 45 110
voice 01-aah "aaaah" 50 80
voice 02-oh "oh oh" 40 120

sox -n -r 11025 -c 1 -b 16 03-kick.wav synth 0.35 sine 150:42 fade q 0.002 0.35 0.3 gain -1
sox -n -r 11025 -c 1 -b 16 04-snare.wav synth 0.3 noise synth 0.3 sine mix 190 fade q 0.001 0.3 0.28 norm -2
sox -n -r 11025 -c 1 -b 16 05-clap.wav synth 0.25 pinknoise band 1200 800 fade q 0.001 0.25 0.22 \
  repeat 2 trim 0 0.3 norm -2
sox -n -r 11025 -c 1 -b 16 06-hat.wav synth 0.12 whitenoise gain -6 highpass 4000 fade q 0.001 0.12 0.11 norm -3
sox -n -r 44100 -c 1 -b 16 07-bell.wav synth 1.2 sine 880 synth 1.2 sine amod 2213 fade q 0.002 1.2 1.15 norm -3
sox -n -r 11025 -c 1 -b 16 08-rim.wav synth 0.08 square 520 fade q 0.0005 0.08 0.07 norm -4
echo "made: $(ls ./*.wav | tr '\n' ' ')"

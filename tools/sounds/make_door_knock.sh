#!/usr/bin/env bash
# make_door_knock.sh <out.wav>: synthesises the door-knock sound "door_knock_1" with sox:
# three knocks on a wooden door (a low body thump plus a short filtered noise click each).
# The committed copy lives in resources/sounds/door_knock_1.wav (16-bit mono WAV, 44.1 kHz).
set -euo pipefail
out=${1:-door_knock_1.wav}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rate=44100

# One knock: a damped thump around 130 Hz with a faster knuckle click on top.
knock() { # knock <file> <pitch Hz> <gain dB>
  sox -n -r $rate -b 16 -c 1 "$tmp/body.wav" synth 0.16 sine "$2" fade l 0 0.16 0.15
  sox -n -r $rate -b 16 -c 1 "$tmp/wood.wav" synth 0.16 sine "$(( $2 * 5 / 2 ))" fade l 0 0.16 0.155 gain -9
  sox -n -r $rate -b 16 -c 1 "$tmp/click.wav" synth 0.05 brownnoise \
    bandpass 900 1.2q fade l 0 0.05 0.048 gain 4
  sox -m "$tmp/body.wav" "$tmp/wood.wav" "$tmp/click.wav" "$1" gain "$3"
}
knock "$tmp/k1.wav" 132 -3
knock "$tmp/k2.wav" 128 -4
knock "$tmp/k3.wav" 136 -2
sox -n -r $rate -b 16 -c 1 "$tmp/gap.wav" trim 0 0.09
sox -n -r $rate -b 16 -c 1 "$tmp/tail.wav" trim 0 0.05
sox "$tmp/k1.wav" "$tmp/gap.wav" "$tmp/k2.wav" "$tmp/gap.wav" "$tmp/k3.wav" "$tmp/tail.wav" \
  -r $rate -b 16 -c 1 "$out" norm -1

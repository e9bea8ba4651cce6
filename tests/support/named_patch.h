// A small patch in text whose root is the plain sum of the gates (Mixer
// gains of 1), with named and unnamed channels: channel 0 "lead" and
// 4 "bass" play saws, 3 (no name) a noise burst, 5 "idle" is never played.
#pragma once

namespace velmora::test {

inline constexpr const char* kSumOfGatesPatch = R"(tempo 120
root = Mul(bus, 1.0)
bus = Mixer(gates, 1.0*16)
template beep {
  osc = Oscillator(saw, width=0.5)
  env = Envelope(attack=0.02, decay=0.3, sustain=0.5, hold=1, release=0.3, signal=osc)
  root = VoiceAmp(env, env)
}
template hiss {
  noise = Noise(0.0, 0.5)
  env = Envelope(attack=0.001, decay=0.2, sustain=0, hold=0, release=0.1, signal=noise)
  root = VoiceAmp(env, env)
}
channel 0 lead {
  zone 0..127 beep
}
channel 3 {
  zone 0..127 hiss
}
channel 4 bass {
  zone 0..127 beep
}
channel 5 idle {
  zone 0..127 beep
}
)";

}  // namespace velmora::test

<CsoundSynthesizer>
; The side-by-side workload for Csound: the instrument that workload.cpp
; builds for velmora. Sixteen band-limited saws (vco2), each through two
; resonant low-pass stages (lowpass2, Q 2) whose cutoff its own sine LFO
; sweeps once per control block, an ADSR amplitude envelope (madsr) and an
; equal-power pan (pan2); the sum through a stereo reverb (reverbsc), dry 0.7
; and wet 0.3. 60 s at 44,100 Hz, 16-frame control blocks, one thread, a
; 16-bit WAV. Run: csound -d -m0 -W -s -o OUT.wav workload.csd
<CsOptions>
-d -m0 -W -s
</CsOptions>
<CsInstruments>
sr = 44100
ksmps = 16
nchnls = 2
0dbfs = 1

gaLeft init 0
gaRight init 0

; p4 key, p5 LFO hertz, p6 pan position (0 left .. 1 right)
instr 1
  aenv  madsr 0.05, 0.3, 0.6, 0.5
  asaw  vco2 0.1, cpsmidinn(p4)
  klfo  lfo 0.15, p5
  ; 0.55 +- 0.15 on a ten-octave scale below half the sample rate
  kcut  = 22050 * 2 ^ (-10 * (1 - (0.55 + klfo)))
  alow  lowpass2 asaw, kcut, 2
  alow  lowpass2 alow, kcut, 2
  aleft, aright pan2 alow * aenv, p6
  gaLeft  = gaLeft + aleft
  gaRight = gaRight + aright
endin

instr 99
  awetL, awetR reverbsc gaLeft, gaRight, 0.8, 10000
  outs 0.7 * gaLeft + 0.3 * awetL, 0.7 * gaRight + 0.3 * awetR
  clear gaLeft, gaRight
endin
</CsInstruments>
<CsScore>
; voice v: key 36 + 3v; LFO hertz (32/15 * key/128 * 0.8)^5, as velmora's free
; Lfo turns its rate into hertz; pan position (v + 0.5) / 16. Held to 59.5 s.
i1 0 59.5 36 0.02548 0.03125
i1 0 59.5 39 0.03802 0.09375
i1 0 59.5 42 0.05507 0.15625
i1 0 59.5 45 0.07776 0.21875
i1 0 59.5 48 0.10737 0.28125
i1 0 59.5 51 0.14539 0.34375
i1 0 59.5 54 0.19349 0.40625
i1 0 59.5 57 0.25355 0.46875
i1 0 59.5 60 0.32768 0.53125
i1 0 59.5 63 0.41821 0.59375
i1 0 59.5 66 0.52773 0.65625
i1 0 59.5 69 0.65908 0.71875
i1 0 59.5 72 0.81537 0.78125
i1 0 59.5 75 1.00000 0.84375
i1 0 59.5 78 1.21665 0.90625
i1 0 59.5 81 1.46933 0.96875
i99 0 60
e
</CsScore>
</CsoundSynthesizer>

// The report's measurements (see measure.h). Loudness is libebur128's, the
// spectra FFTW's; what is computed here are plain sums over the samples.
#include "tools/report/measure.h"

#include <ebur128.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace velmora::report {
namespace {

// ebur128_destroy takes the pointer's address, so it is given the local copy's; Meter then frees
// its state on every return path, early ones included.
struct MeterDeleter {
    void operator()(ebur128_state* state) const { ebur128_destroy(&state); }
};
using Meter = std::unique_ptr<ebur128_state, MeterDeleter>;

// Returns a null Meter with error set when libebur128 refuses the rate or mode, and every caller
// tests for it. Channel 0 is weighted as left and 1 as right, as interleaved.
Meter makeMeter(uint32_t rate, int mode, std::string& error) {
    Meter meter(ebur128_init(2, rate, mode));
    if (!meter) {
        error = "the loudness meter cannot measure audio at " + std::to_string(rate) + " Hz";
        return nullptr;
    }
    ebur128_set_channel(meter.get(), 0, EBUR128_LEFT);
    ebur128_set_channel(meter.get(), 1, EBUR128_RIGHT);
    return meter;
}

double toDb(double amplitude) { return amplitude > 0 ? 20.0 * std::log10(amplitude) : kSilence; }
double powerToDb(double power) { return power > 0 ? 10.0 * std::log10(power) : kSilence; }

// One of libebur128's figures; silence (which it reports as -HUGE_VAL
// itself) where it fails.
// Below this a loudness is digital silence (libebur128 gives a window of
// zeros a finite level far below anything audible).
constexpr double kSilenceFloorLufs = -200.0;

// A failed query and a reading at or below -200 LUFS both come back as kSilence.
double meterValue(int (*query)(ebur128_state*, double*), ebur128_state* meter) {
    double value = 0;
    return query(meter, &value) == EBUR128_SUCCESS && value > kSilenceFloorLufs ? value : kSilence;
}

// Example: span 100..500 over 300 frames becomes 100..300, and 400..500 becomes 300..300, empty,
// so every loop over it does nothing.
Span clampSpan(const Span& span, size_t frames) {
    Span s = span;
    s.end = std::min(s.end, frames);
    s.begin = std::min(s.begin, s.end);
    return s;
}

// Feeds interleaved frames to the meter in pieces small enough for its
// size_t arithmetic on any platform.
void feed(ebur128_state* meter, const float* samples, size_t frames) {
    constexpr size_t kChunk = 1 << 16;
    for (size_t f = 0; f < frames; f += kChunk) ebur128_add_frames_float(meter, samples + 2 * f, std::min(kChunk, frames - f));
}

// Frames [begin, end) of the audio.
void feed(ebur128_state* meter, const StereoAudio& audio, size_t begin, size_t end) {
    // Needs begin <= end <= frames; each frame is two floats, hence the offset 2 * begin.
    feed(meter, audio.samples.data() + 2 * begin, end - begin);
}

// A fresh meter per call, fed only the span's frames, so the gating for integrated loudness and
// range sees nothing outside the span.
bool measureLoudness(const StereoAudio& audio, SpanMeasures& m, std::string& error) {
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK;
    Meter meter = makeMeter(audio.rate, mode, error);
    if (!meter) return false;
    feed(meter.get(), audio, m.span.begin, m.span.end);
    m.integratedLufs = meterValue(ebur128_loudness_global, meter.get());
    m.rangeLu = meterValue(ebur128_loudness_range, meter.get());
    // A non-finite range is stored as 0 LU, the header's default for the field.
    if (!std::isfinite(m.rangeLu)) m.rangeLu = 0;
    // The louder channel's true peak, linear until toDb; a failed query is skipped, and if both
    // fail the result is kSilence.
    double peak = 0;
    for (unsigned channel = 0; channel < 2; ++channel) {
        double value = 0;
        if (ebur128_true_peak(meter.get(), channel, &value) == EBUR128_SUCCESS) peak = std::max(peak, value);
    }
    m.truePeakDbtp = toDb(peak);
    return true;
}

// The short-term loudness (3 s window) at the end of every step.
bool shortTermCurve(const StereoAudio& audio, std::vector<double>& curve, std::string& error) {
    // One meter runs across the whole audio and is read after each step. Example at 44100 Hz: the
    // step is 4410 frames, and 1.05 s of audio gives 10 points, the leftover half step unread.
    Meter meter = makeMeter(audio.rate, EBUR128_MODE_S, error);
    if (!meter) return false;
    const size_t step = static_cast<size_t>(std::llround(kShortTermStepSeconds * audio.rate));
    curve.clear();
    for (size_t f = 0; f + step <= audio.frames(); f += step) {
        feed(meter.get(), audio, f, f + step);
        curve.push_back(meterValue(ebur128_loudness_shortterm, meter.get()));
    }
    return true;
}

// Point i's window ends at frame (i + 1) * step and counts when that end lies in (begin, end].
// Example, step 4410 and span 8820..44100: points 2 through 9. An even count takes the mean of the
// middle two.
void measureShortTermOfSpan(const std::vector<double>& curve, size_t step, SpanMeasures& m) {
    std::vector<double> inside;
    for (size_t i = 0; i < curve.size(); ++i) {
        const size_t end = (i + 1) * step;  // the window's last frame + 1
        if (end > m.span.begin && end <= m.span.end) inside.push_back(curve[i]);
    }
    // With no point inside, median and maximum keep their defaults, kSilence.
    if (inside.empty()) return;
    std::sort(inside.begin(), inside.end());
    const size_t n = inside.size();
    m.medianShortTermLufs = n % 2 == 1 ? inside[n / 2] : 0.5 * (inside[n / 2 - 1] + inside[n / 2]);
    if (!std::isfinite(m.medianShortTermLufs)) m.medianShortTermLufs = kSilence;  // -inf + finite halves
    m.maxShortTermLufs = inside.back();
}

void measureLevels(const StereoAudio& audio, double clipLimit, SpanMeasures& m) {
    // The output stage turns x into floor(clamp(x) * 32767), read back as
    // that over 32768: these are the two sample values a clipped output takes.
    const double high = std::floor(clipLimit * 32767.0) / 32768.0;
    // Example, clipLimit 0.5: high is 16383/32768 but low is -16384/32768, exactly -0.5. Each
    // sample at or beyond either counts, so a frame adds 0, 1 or 2.
    const double low = std::floor(-clipLimit * 32767.0) / 32768.0;
    double peak = 0, sumLeft = 0, sumRight = 0;
    uint64_t clipped = 0;
    for (size_t f = m.span.begin; f < m.span.end; ++f) {
        const double l = audio.samples[2 * f], r = audio.samples[2 * f + 1];
        peak = std::max({peak, std::fabs(l), std::fabs(r)});
        clipped += (l >= high || l <= low) + (r >= high || r <= low);
        sumLeft += l;
        sumRight += r;
    }
    // DC is each channel's mean, 0 for an empty span.
    const double n = static_cast<double>(m.span.end - m.span.begin);
    m.samplePeakDbfs = toDb(peak);
    m.clippedSamples = clipped;
    m.dcLeft = n > 0 ? sumLeft / n : 0;
    m.dcRight = n > 0 ? sumRight / n : 0;
}

// Pearson correlation of left and right, and RMS(side) / RMS(mid).
void measureSpace(const StereoAudio& audio, const Span& span, double& correlation, double& sideToMid) {
    // One pass of sums. Side and mid are the squares of (l - r) / 2 and (l + r) / 2. Example: l
    // equal to r gives a ratio of 0, l equal to -r gives infinity.
    double sl = 0, sr = 0, sll = 0, srr = 0, slr = 0, side = 0, mid = 0;
    for (size_t f = span.begin; f < span.end; ++f) {
        const double l = audio.samples[2 * f], r = audio.samples[2 * f + 1];
        sl += l;
        sr += r;
        sll += l * l;
        srr += r * r;
        slr += l * r;
        side += 0.25 * (l - r) * (l - r);
        mid += 0.25 * (l + r) * (l + r);
    }
    const double n = static_cast<double>(span.end - span.begin);
    correlation = 1;
    sideToMid = 0;
    if (n == 0) return;
    // Each is n times the variance or covariance; the factor cancels in the ratio.
    const double varLeft = sll - sl * sl / n, varRight = srr - sr * sr / n, covariance = slr - sl * sr / n;
    if (varLeft > 0 && varRight > 0) correlation = covariance / std::sqrt(varLeft * varRight);
    if (mid > 0) sideToMid = std::sqrt(side / mid);
    else if (side > 0) sideToMid = std::numeric_limits<double>::infinity();
}

// A power spectrum of one channel through a Hann window, by FFTW.
class PowerSpectrum {
public:
    // Members initialise in declaration order, so the buffers exist before plan_ is made over
    // them; FFTW_ESTIMATE plans without overwriting them. A real transform of size N gives N / 2 +
    // 1 bins.
    explicit PowerSpectrum(int size)
        : size_(size), window_(static_cast<size_t>(size)),
          in_(fftw_alloc_real(static_cast<size_t>(size))),
          out_(fftw_alloc_complex(static_cast<size_t>(size / 2 + 1))),
          plan_(fftw_plan_dft_r2c_1d(size, in_, out_, FFTW_ESTIMATE)) {
        double sum = 0;
        for (int i = 0; i < size; ++i) {
            // The periodic Hann form, dividing by size rather than size - 1; its coefficients sum
            // to size / 2, 4096 for 8192.
            window_[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / size);
            sum += window_[static_cast<size_t>(i)];
        }
        // Scaled so a full-scale sine's bins sum to its mean square, 0.5.
        scale_ = 2.0 / (sum * sum);
    }
    // The plan is destroyed before the buffers it was made over; copying is deleted so each
    // pointer is freed once.
    ~PowerSpectrum() {
        fftw_destroy_plan(plan_);
        fftw_free(in_);
        fftw_free(out_);
    }
    PowerSpectrum(const PowerSpectrum&) = delete;
    PowerSpectrum& operator=(const PowerSpectrum&) = delete;

    // For size 8192: 4097 bins, bin 0 at DC and bin 4096 at the Nyquist frequency.
    int bins() const { return size_ / 2 + 1; }

    // Adds the power of channel `channel` (0, 1) of frames [start, start +
    // size) to power[0 .. bins), weighted by `weight`.
    void accumulate(const StereoAudio& audio, size_t start, int channel, double weight, std::vector<double>& power) {
        // Reads frames start .. start + size - 1 of one channel; callers keep that inside the
        // audio. Power is added, so callers zero the vector and can sum many frames.
        for (int i = 0; i < size_; ++i)
            in_[i] = audio.samples[2 * (start + static_cast<size_t>(i)) + static_cast<size_t>(channel)] *
                     window_[static_cast<size_t>(i)];
        fftw_execute(plan_);
        for (int k = 0; k < bins(); ++k)
            power[static_cast<size_t>(k)] += weight * scale_ * (out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1]);
    }

private:
    int size_;
    std::vector<double> window_;
    double* in_;
    fftw_complex* out_;
    fftw_plan plan_;
    double scale_ = 1;
};

constexpr int kBandFftSize = 8192;

// Each octave band's share of the power, from Hann-windowed frames (half
// overlapping) that lie inside the span; left and right added.
void measureOctaves(const StereoAudio& audio, PowerSpectrum& fft, SpanMeasures& m) {
    // Bands stay kSilence when the span is shorter than one 8192-frame frame or silent, through
    // the early return below.
    std::fill(std::begin(m.octaveDb), std::end(m.octaveDb), kSilence);
    std::vector<double> power(static_cast<size_t>(fft.bins()), 0.0);
    constexpr size_t kSize = kBandFftSize;
    // The hop is 4096 frames: a 16384-frame span gives frames at begin, begin + 4096 and begin +
    // 8192, and a partial last frame is dropped.
    for (size_t start = m.span.begin; start + kSize <= m.span.end; start += kSize / 2)
        for (int channel = 0; channel < 2; ++channel) fft.accumulate(audio, start, channel, 1.0, power);
    double total = 0;
    double bands[kOctaveBands] = {};
    // Bin 1 first, so DC counts in neither total nor band. At 44100 Hz bins 1 to 4 (below about
    // 22.1 Hz) count only in the total, so shares need not sum to 0 dB. Half-open edges put a bin
    // in at most one band.
    for (int k = 1; k < fft.bins(); ++k) {
        const double hz = static_cast<double>(k) * audio.rate / kSize;
        total += power[static_cast<size_t>(k)];
        for (int b = 0; b < kOctaveBands; ++b)
            if (hz >= kOctaveCentresHz[b] / std::numbers::sqrt2 && hz < kOctaveCentresHz[b] * std::numbers::sqrt2)
                bands[b] += power[static_cast<size_t>(k)];
    }
    if (total <= 0) return;
    // Example: a band holding half the power reads about -3.01 dB.
    for (int b = 0; b < kOctaveBands; ++b) m.octaveDb[b] = powerToDb(bands[b] / total);
}

// One second-order low-pass section (the usual bilinear-transform design),
// run in double over one channel of interleaved stereo.
void lowPassSection(std::vector<float>& samples, int channel, double cutoffHz, double q, uint32_t rate) {
    // Coefficients are divided by a0 up front. State starts at zero, as if silence preceded the
    // first sample; stepping by 2 from channel filters that channel in place.
    const double w = 2 * std::numbers::pi * cutoffHz / rate;
    const double alpha = std::sin(w) / (2 * q), c = std::cos(w), a0 = 1 + alpha;
    const double b0 = (1 - c) / 2 / a0, b1 = (1 - c) / a0, b2 = b0, a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += 2) {
        const double x = samples[i];
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        samples[i] = static_cast<float>(y);
    }
}

}  // namespace

// Filters a copy: both sections run on each channel, with Q about 0.541 and then 1.307.
StereoAudio lowPass(const StereoAudio& audio, double cutoffHz) {
    // A 4th-order Butterworth response: two sections at the poles' Q values.
    const double qs[] = {1 / (2 * std::cos(std::numbers::pi / 8)), 1 / (2 * std::cos(3 * std::numbers::pi / 8))};
    StereoAudio low = audio;
    for (double q : qs)
        for (int channel = 0; channel < 2; ++channel) lowPassSection(low.samples, channel, cutoffHz, q, audio.rate);
    return low;
}

// out is reset first. The short-term curve, the low-passed copy and the FFT plan are made once and
// shared; the whole audio is measured, then each span, stopping at the first meter that cannot be
// made.
bool measure(const StereoAudio& audio, const std::vector<Span>& spans, double clipLimit, Measures& out,
             std::string& error) {
    out = Measures{};
    out.rate = audio.rate;
    out.frames = audio.frames();
    out.clipLimit = clipLimit;
    if (!shortTermCurve(audio, out.shortTermLufs, error)) return false;
    // Must equal the step shortTermCurve uses, or the curve's points map to the wrong frames.
    const size_t step = static_cast<size_t>(std::llround(kShortTermStepSeconds * audio.rate));
    const StereoAudio low = lowPass(audio, kLowBandHz);
    PowerSpectrum fft(kBandFftSize);

    std::vector<SpanMeasures*> all;
    out.whole.span = {"whole", 0, audio.frames()};
    all.push_back(&out.whole);
    // Resized before any address is taken, so the pointers in all stay valid.
    out.spans.resize(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        out.spans[i].span = clampSpan(spans[i], audio.frames());
        all.push_back(&out.spans[i]);
    }
    for (SpanMeasures* m : all) {
        if (!measureLoudness(audio, *m, error)) return false;
        measureShortTermOfSpan(out.shortTermLufs, step, *m);
        measureLevels(audio, clipLimit, *m);
        measureSpace(audio, m->span, m->correlation, m->sideToMid);
        measureSpace(low, m->span, m->correlationLow, m->sideToMidLow);
        measureOctaves(audio, fft, *m);
    }
    return true;
}

// meters[i] measures spans[i]; position is where the next add's first frame lies in the stream.
struct SpanLoudness::Meters {
    std::vector<Meter> meters;
    std::vector<Span> spans;
    size_t position = 0;  // frames added so far
};

SpanLoudness::SpanLoudness() = default;
SpanLoudness::~SpanLoudness() = default;

// Must precede add and lufs, which use meters_. Replaces any earlier meters and stops at the first
// meter that cannot be made, with error set.
bool SpanLoudness::start(uint32_t rate, const std::vector<Span>& spans, std::string& error) {
    meters_ = std::make_unique<Meters>();
    meters_->spans = spans;
    for (size_t i = 0; i < spans.size(); ++i) {
        meters_->meters.push_back(makeMeter(rate, EBUR128_MODE_I, error));
        if (!meters_->meters.back()) return false;
    }
    return true;
}

// Each span gets its overlap with the block [position, position + frames). Example: position 1000,
// 512 frames, span 1200..5000: frames 1200..1512, 312 of them, from sample offset 400.
void SpanLoudness::add(const float* samples, size_t frames) {
    const size_t first = meters_->position, end = first + frames;
    for (size_t i = 0; i < meters_->spans.size(); ++i) {
        const size_t from = std::max(first, meters_->spans[i].begin), to = std::min(end, meters_->spans[i].end);
        if (from < to) feed(meters_->meters[i].get(), samples + 2 * (from - first), to - from);
    }
    meters_->position = end;
}

// Reads each meter as it stands, so the figures cover only the frames added so far.
std::vector<double> SpanLoudness::lufs() const {
    std::vector<double> values;
    for (const Meter& meter : meters_->meters) values.push_back(meterValue(ebur128_loudness_global, meter.get()));
    return values;
}

// Every cell starts at -200 dB, which is what comes back when the audio is shorter than 8192
// frames or either count is not positive.
Spectrogram spectrogram(const StereoAudio& audio, int columns, int rows, double lowHz, double highHz) {
    constexpr int kSize = 8192;
    Spectrogram s;
    s.columns = columns;
    s.rows = rows;
    s.lowHz = lowHz;
    s.highHz = highHz;
    s.powerDb.assign(static_cast<size_t>(columns) * static_cast<size_t>(rows), static_cast<float>(-200.0));
    if (audio.frames() < kSize || columns <= 0 || rows <= 0) return s;
    PowerSpectrum fft(kSize);
    // Each row averages the bins between its edges (at least the nearest one).
    std::vector<int> firstBin(static_cast<size_t>(rows)), lastBin(static_cast<size_t>(rows));
    // Row edges are geometric: 20 to 20000 Hz over 3 rows gives 20, 200, 2000, 20000, and at 44100
    // Hz row 0 takes bins ceil(3.72) = 4 to floor(37.2) = 37. Rows past Nyquist read the last bin.
    for (int r = 0; r < rows; ++r) {
        const double from = lowHz * std::pow(highHz / lowHz, static_cast<double>(r) / rows);
        const double to = lowHz * std::pow(highHz / lowHz, static_cast<double>(r + 1) / rows);
        const int a = static_cast<int>(std::ceil(from * kSize / audio.rate));
        const int b = static_cast<int>(std::floor(to * kSize / audio.rate));
        const int nearest = static_cast<int>(std::lround(std::sqrt(from * to) * kSize / audio.rate));
        firstBin[static_cast<size_t>(r)] = std::min(a <= b ? a : nearest, fft.bins() - 1);
        lastBin[static_cast<size_t>(r)] = std::min(a <= b ? b : nearest, fft.bins() - 1);
    }
    const size_t lastStart = audio.frames() - kSize;
    std::vector<double> power(static_cast<size_t>(fft.bins()));
    for (int c = 0; c < columns; ++c) {
        // Frames a quarter of their length apart across the column, at least one.
        const double from = static_cast<double>(c) * audio.frames() / columns;
        const double to = static_cast<double>(c + 1) * audio.frames() / columns;
        std::fill(power.begin(), power.end(), 0.0);
        int count = 0;
        // Centres step by 2048 frames from the column's start. Starts clamp to 0 .. lastStart, so
        // edge columns reuse the audio's first or last frame. The count == 0 test gives a column
        // narrower than the hop one frame.
        for (double centre = from; count == 0 || centre < to; centre += kSize / 4.0, ++count) {
            const size_t start = std::min(lastStart, static_cast<size_t>(std::max(0.0, centre - kSize / 2.0)));
            // Weight 0.5 per channel averages left and right rather than summing them.
            for (int channel = 0; channel < 2; ++channel) fft.accumulate(audio, start, channel, 0.5, power);
        }
        for (int r = 0; r < rows; ++r) {
            double sum = 0;
            const int a = firstBin[static_cast<size_t>(r)], b = lastBin[static_cast<size_t>(r)];
            for (int k = a; k <= b; ++k) sum += power[static_cast<size_t>(k)];
            // The mean over frames and bins; b - a + 1 is at least 1, since both clamps keep a <=
            // b.
            const double mean = sum / count / (b - a + 1);
            s.powerDb[static_cast<size_t>(c) * static_cast<size_t>(rows) + static_cast<size_t>(r)] =
                static_cast<float>(mean > 0 ? 10 * std::log10(mean) : -200.0);
        }
    }
    return s;
}

}  // namespace velmora::report

// The report's table and JSON.
#include "tools/report/report_text.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace velmora::report {
namespace {

// Formats as std::snprintf does into a 256-byte stack buffer and returns the result as a string,
// so one piece of text is at most 255 characters. Cells, labels and most JSON numbers in this file
// are built through it.
std::string printf(const char* format, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

// A number in a column of `width`, "-inf" for silence.
std::string cell(double value, int width, int decimals, bool sign = false) {
    // Values that are not finite print as a right-aligned word instead of a number. Negative
    // infinity prints as "-inf"; anything else, including NaN (which is not below zero), prints as
    // "inf".
    if (!std::isfinite(value)) return printf("%*s", width, value < 0 ? "-inf" : "inf");
    // The '*' fields take the column width and the decimals as arguments. With `sign` set,
    // positive values show a '+', as the true peak and DC columns do. Example: cell(-23.456, 9, 1)
    // gives "    -23.5".
    return sign ? printf("%+*.*f", width, decimals, value) : printf("%*.*f", width, decimals, value);
}

// Rows that every table prints: the whole piece first, then each span in order. The pointers refer
// into `m` and are valid only while it lives.
std::vector<const SpanMeasures*> rows(const Measures& m) {
    std::vector<const SpanMeasures*> all{&m.whole};
    for (const SpanMeasures& s : m.spans) all.push_back(&s);
    return all;
}

// Left column of each table row. The span name is padded or cut to 14 characters. Then come its
// start and end, converted from positions at `rate` to seconds and shown as m:ss.s, each
// right-aligned in 8 characters, 31 characters in all.
std::string spanLabel(const SpanMeasures& s, uint32_t rate) {
    return printf("%-14.14s%8s %8s", s.span.name.c_str(), formatTime(static_cast<double>(s.span.begin) / rate).c_str(),
                  formatTime(static_cast<double>(s.span.end) / rate).c_str());
}

// JSON numbers; JSON has no infinity, so silence is null.
std::string json(double value) { return std::isfinite(value) ? printf("%.6g", value) : "null"; }

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) out += printf("\\u%04x", c);
        else out += c;
    }
    return out + "\"";
}

// One span as a JSON object with fixed key names. Times are seconds derived from the span's
// positions, non-finite levels become null through json(), and the clipped count is a plain
// integer. The newlines and indents only lay the output out for reading.
std::string jsonSpan(const SpanMeasures& s, uint32_t rate) {
    std::string bands;
    // The separator is left out before the first band only.
    for (int b = 0; b < kOctaveBands; ++b) bands += (b ? ", " : "") + json(s.octaveDb[b]);
    return "{\"name\": " + jsonString(s.span.name) + ", \"from_s\": " + json(static_cast<double>(s.span.begin) / rate) +
           ", \"to_s\": " + json(static_cast<double>(s.span.end) / rate) +
           ",\n     \"integrated_lufs\": " + json(s.integratedLufs) +
           ", \"short_term_median_lufs\": " + json(s.medianShortTermLufs) +
           ", \"short_term_max_lufs\": " + json(s.maxShortTermLufs) + ", \"loudness_range_lu\": " + json(s.rangeLu) +
           ", \"true_peak_dbtp\": " + json(s.truePeakDbtp) + ",\n     \"sample_peak_dbfs\": " +
           json(s.samplePeakDbfs) + ", \"clipped_samples\": " + std::to_string(s.clippedSamples) +
           ", \"dc_left\": " + json(s.dcLeft) + ", \"dc_right\": " + json(s.dcRight) +
           ",\n     \"correlation\": " + json(s.correlation) + ", \"correlation_below_120hz\": " +
           json(s.correlationLow) + ", \"side_to_mid\": " + json(s.sideToMid) +
           ", \"side_to_mid_below_120hz\": " + json(s.sideToMidLow) + ",\n     \"octave_db\": [" + bands + "]}";
}

}  // namespace

// Rounds to tenths first, so minutes and seconds come from the same rounded value. For example,
// 125.04 s gives 1250 tenths, 2 minutes and 5.0 s, printed "2:05.0". 59.96 s rounds to 600 tenths
// and prints "1:00.0", not "0:60.0".
std::string formatTime(double seconds) {
    const double tenths = std::round(seconds * 10);
    const long minutes = static_cast<long>(tenths / 600);
    return printf("%ld:%04.1f", minutes, (tenths - 600.0 * static_cast<double>(minutes)) / 10);
}

// Builds the plain-text report: a heading, then three tables (loudness, levels and space, octave
// bands) that each list the rows from rows(), then an optional channel table. The widths passed to
// cell() are what line the numbers up under the header texts.
std::string formatTable(const Report& report) {
    const Measures& m = report.measures;
    std::string out = printf("%s: %s at %u Hz; clip limit %.5g of full scale\n", report.source.c_str(),
                             formatTime(static_cast<double>(m.frames) / m.rate).c_str(), m.rate, m.clipLimit);

    out += "\nloudness        from       to   I LUFS  ST median  ST max  LRA LU  TP dBTP\n";
    for (const SpanMeasures* s : rows(m))
        out += spanLabel(*s, m.rate) + cell(s->integratedLufs, 9, 1) + cell(s->medianShortTermLufs, 11, 1) +
               cell(s->maxShortTermLufs, 8, 1) + cell(s->rangeLu, 8, 1) + cell(s->truePeakDbtp, 9, 1, true) + "\n";

    out += "\nlevels, space   from       to  peak dBFS  clipped  DC left  DC right   corr  <120Hz   S/M  <120Hz\n";
    for (const SpanMeasures* s : rows(m))
        out += spanLabel(*s, m.rate) + cell(s->samplePeakDbfs, 11, 2) + printf("%9llu", static_cast<unsigned long long>(s->clippedSamples)) +
               cell(s->dcLeft, 9, 5, true) + cell(s->dcRight, 10, 5, true) + cell(s->correlation, 7, 3) +
               cell(s->correlationLow, 8, 3) + cell(s->sideToMid, 6, 3) + cell(s->sideToMidLow, 8, 3) + "\n";

    out += "\noctave bands    from       to";
    for (int b = 0; b < kOctaveBands; ++b) out += printf("%6s", kOctaveLabels[b]);
    out += "   (dB of the span's power)\n";
    for (const SpanMeasures* s : rows(m)) {
        out += spanLabel(*s, m.rate);
        for (int b = 0; b < kOctaveBands; ++b) out += cell(s->octaveDb[b], 6, 1);
        out += "\n";
    }

    // The channel table is printed only when channel loudness was measured. Its columns follow
    // rows(), so each ChannelLoudness is read as the whole piece first, then the spans in the same
    // order. The "mix" row shows the mix's own loudness for comparison.
    if (!report.channels.empty()) {
        out += "\nchannels, each soloed and heard through the master: gated loudness, LUFS;"
               " (in brackets) where it starts no note\nchannel           ";
        // Span names are cut to 10 characters so that, with the leading space, each heading fills
        // one 11-wide column.
        for (const SpanMeasures* s : rows(m)) out += printf(" %10.10s", s->span.name.c_str());
        out += "\n   mix            ";
        for (const SpanMeasures* s : rows(m)) out += cell(s->integratedLufs, 11, 1);
        out += "\n";
        for (const ChannelLoudness& c : report.channels) {
            out += printf("%2d %-15.15s", c.channel, c.name.c_str());
            // A value is bracketed when the matching note count is 0, that is, the channel starts
            // no note in that span. With width 0, cell() gives the bare number, e.g. "-31.2". It
            // becomes "(-31.2", right-aligned in 10 and closed with ")", keeping the 11-character
            // column. Entries without a note count print plainly.
            for (size_t k = 0; k < c.lufs.size(); ++k)
                out += k < c.notes.size() && c.notes[k] == 0 ? printf("%10s)", printf("(%s", cell(c.lufs[k], 0, 1).c_str()).c_str())
                                                             : cell(c.lufs[k], 11, 1);
            out += "\n";
        }
    }
    return out;
}

// Builds the machine-readable report as one object holding source and format data, octave band
// centres, the whole piece, the sections, the channels and the short-term loudness series.
std::string formatJson(const Report& report) {
    const Measures& m = report.measures;
    std::string out = "{\"source\": " + jsonString(report.source) + ", \"rate\": " + std::to_string(m.rate) +
                      ", \"frames\": " + std::to_string(m.frames) + ", \"clip_limit\": " + json(m.clipLimit) +
                      ",\n \"octave_centres_hz\": [";
    for (int b = 0; b < kOctaveBands; ++b) out += (b ? ", " : "") + json(kOctaveCentresHz[b]);
    // The whole piece and each section share jsonSpan's layout, so a reader can handle both alike.
    out += "],\n \"whole\": " + jsonSpan(m.whole, m.rate) + ",\n \"sections\": [";
    for (size_t i = 0; i < m.spans.size(); ++i) out += (i ? ",\n    " : "\n    ") + jsonSpan(m.spans[i], m.rate);
    out += "],\n \"channels\": [";
    for (size_t i = 0; i < report.channels.size(); ++i) {
        const ChannelLoudness& c = report.channels[i];
        // Index 0 of `lufs` and `notes` is the whole piece and the rest are sections, as in the
        // table. An empty `lufs` falls back to kSilence, and an empty `notes` to 0.
        out += (i ? ",\n    " : "\n    ") + printf("{\"channel\": %d, \"name\": ", c.channel) + jsonString(c.name) +
               ", \"whole_lufs\": " + json(c.lufs.empty() ? kSilence : c.lufs[0]) + ", \"section_lufs\": [";
        // Starts at 1 to skip the whole-piece entry already written. The separator goes before
        // every item but the first, hence k > 1.
        for (size_t k = 1; k < c.lufs.size(); ++k) out += (k > 1 ? ", " : "") + json(c.lufs[k]);
        out += "],\n     \"whole_notes\": " + std::to_string(c.notes.empty() ? 0 : c.notes[0]) + ", \"section_notes\": [";
        for (size_t k = 1; k < c.notes.size(); ++k) out += (k > 1 ? ", " : "") + std::to_string(c.notes[k]);
        out += "]}";
    }
    out += "],\n \"short_term_step_s\": " + json(kShortTermStepSeconds) + ",\n \"short_term_lufs\": [";
    // Short-term values use two decimals instead of json()'s %.6g. A line break comes before every
    // 20th value after the first.
    for (size_t i = 0; i < m.shortTermLufs.size(); ++i)
        out += (i ? (i % 20 == 0 ? ",\n  " : ", ") : "") + (std::isfinite(m.shortTermLufs[i]) ? printf("%.2f", m.shortTermLufs[i]) : "null");
    out += "]}\n";
    return out;
}

}  // namespace velmora::report

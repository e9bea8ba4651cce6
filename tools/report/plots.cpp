// The report's pictures (see plots.h). Every picture is a plot area with
// axes and labels, the sections marked along time where there are any.
#include "tools/report/plots.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace velmora::report {
namespace {

// A colour as cairo takes it, each component from 0 to 1.
struct Colour {
    double r, g, b;
};

// Dark blue through purple, red and orange to pale yellow: quiet to loud.
Colour heat(double t) {
    static const Colour stops[] = {{0.02, 0.02, 0.10}, {0.25, 0.05, 0.45}, {0.65, 0.12, 0.40},
                                   {0.93, 0.35, 0.15}, {0.99, 0.75, 0.20}, {0.99, 1.00, 0.75}};
    constexpr int kLast = static_cast<int>(std::size(stops)) - 1;
    // The six stops make five equal intervals, so t is scaled to 0..5. For t = 0.5 that gives 2.5,
    // so i = 2 and f = 0.5, halfway between the third and fourth stops.
    t = std::clamp(t, 0.0, 1.0) * kLast;
    // At t = 1 the scaled value is 5, but i stops at 4 with f = 1, so the last stop is returned
    // exactly and i + 1 never reads past the table.
    const int i = std::min(static_cast<int>(t), kLast - 1);
    const double f = t - i;
    return {stops[i].r + (stops[i + 1].r - stops[i].r) * f, stops[i].g + (stops[i + 1].g - stops[i].g) * f,
            stops[i].b + (stops[i + 1].b - stops[i].b) * f};
}

// Formats one double with a caller-given printf format. The result is cut to 63 characters.
std::string format(const char* f, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, f, v);
    return buffer;
}

// Owns a cairo image surface and the context drawing on it, and frees both in the destructor. It
// is not copyable, so neither is freed twice.
class Canvas {
public:
    Canvas(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), cr_(cairo_create(surface_)) {
        // The whole picture is painted white before anything else is drawn, so uncovered areas are
        // white.
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_paint(cr_);
        cairo_select_font_face(cr_, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr_, 12);
    }
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() { return cr_; }

    // Sets the source that the next fill, stroke or text uses. The helpers below call it each
    // time, so no colour carries over between them.
    void colour(const Colour& c, double alpha = 1) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, alpha); }
    void fill(double x, double y, double w, double h, const Colour& c, double alpha = 1) {
        colour(c, alpha);
        cairo_rectangle(cr_, x, y, w, h);
        cairo_fill(cr_);
    }
    // Only the width and colour are set here. Any dash pattern left on the context applies, which
    // drawLoudness uses for its dashed line.
    void line(double x0, double y0, double x1, double y1, const Colour& c, double width = 1) {
        colour(c);
        cairo_set_line_width(cr_, width);
        cairo_move_to(cr_, x0, y0);
        cairo_line_to(cr_, x1, y1);
        cairo_stroke(cr_);
    }
    // Text with its anchor at (x, y): align 0 left, 0.5 centred, 1 right;
    // y is the middle of the text.
    void text(const std::string& s, double x, double y, double align, const Colour& c, double size = 12) {
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr_, s.c_str(), &e);
        colour(c);
        // The start point moves left by align times the advance: with align 0.5 and an advance of
        // 100, the text starts 50 left of x. The baseline is set so the ink box is centred on y:
        // with y_bearing −9 and height 9, the baseline is y + 4.5.
        cairo_move_to(cr_, x - align * e.x_advance, y - e.y_bearing - e.height / 2);
        cairo_show_text(cr_, s.c_str());
    }

    // Writes a PNG beside the path and renames it, so no partial picture is left.
    bool save(const std::string& path, std::string& error) {
        cairo_surface_flush(surface_);
        // The temporary name adds the process id, so two runs writing the same path do not share a
        // temporary file. On any failure the temporary file is removed and the message names the
        // final path.
        const std::string temporary = path + ".part-" + std::to_string(getpid());
        const cairo_status_t status = cairo_surface_write_to_png(surface_, temporary.c_str());
        if (status != CAIRO_STATUS_SUCCESS || std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::remove(temporary.c_str());
            error = path + ": cannot write the picture (" + cairo_status_to_string(status) + ")";
            return false;
        }
        return true;
    }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

const Colour kInk{0.1, 0.1, 0.1}, kGrid{0.85, 0.85, 0.85}, kCurve{0.1, 0.3, 0.75}, kIntegrated{0.8, 0.15, 0.1},
    kMedian{0.95, 0.55, 0.0}, kShade{0.55, 0.65, 0.85}, kWhite{1, 1, 1};

// The plot area of a time axis: seconds to x.
struct TimeAxis {
    // Maps seconds to x so that 0 is `left` and `seconds` is `left + width`. With seconds 180 and
    // width 1120, t = 90 maps to left + 560. `seconds` must not be zero; runReport stops earlier
    // when there are no frames.
    double left, width, seconds;
    double x(double t) const { return left + width * t / seconds; }
};

// Time ticks every 15 s, 30 s or a minute, labelled m:ss, under the area.
void drawTimeTicks(Canvas& c, const TimeAxis& axis, double bottom) {
    // The step is 30 s above 240 s, 15 s above 60 s, 5 s above 20 s, else 1 s. A 180 s piece gets
    // 13 ticks, 0:00 to 3:00.
    const double step = axis.seconds > 240 ? 30 : axis.seconds > 60 ? 15 : axis.seconds > 20 ? 5 : 1;
    // The 1e-9 allowance keeps the last tick when repeated addition lands just past the exact
    // length.
    for (double t = 0; t <= axis.seconds + 1e-9; t += step) {
        c.line(axis.x(t), bottom, axis.x(t), bottom + 4, kInk);
        // The label rounds to whole seconds, so a tick at 59.6 s reads 1:00.
        const int whole = static_cast<int>(std::lround(t));
        char label[16];
        std::snprintf(label, sizeof label, "%d:%02d", whole / 60, whole % 60);
        c.text(label, axis.x(t), bottom + 14, 0.5, kInk, 11);
    }
}

// The pointers point into report.measures.spans and stay valid only while the report is alive and
// unchanged.
std::vector<const SpanMeasures*> sectionsOf(const Report& report) {
    std::vector<const SpanMeasures*> spans;
    for (const SpanMeasures& s : report.measures.spans) spans.push_back(&s);
    return spans;
}

bool drawLoudness(const std::string& path, const Report& report, std::string& error) {
    const Measures& m = report.measures;
    constexpr int kWidth = 1200, kHeight = 420;
    // The plot area is 1120 × 330 with its top left corner at (60, 40).
    constexpr double kLeft = 60, kTop = 40, kPlotW = 1120, kPlotH = 330;
    constexpr double kLow = -48, kHigh = 0;  // LUFS
    Canvas c(kWidth, kHeight);
    const TimeAxis axis{kLeft, kPlotW, static_cast<double>(m.frames) / m.rate};
    // Linear and clamped to −48..0 LUFS: 0 maps to y = 40, −24 to 205, and −48 and anything
    // quieter to 370.
    auto y = [&](double lufs) { return kTop + kPlotH * (kHigh - std::clamp(lufs, kLow, kHigh)) / (kHigh - kLow); };

    // Sections: alternate shading, the name at the top, the median short-term level as a bar.
    const auto sections = sectionsOf(report);
    // The shading goes down first, so the grid, the curve and the lines draw over it. The alpha
    // alternates between 0.25 and 0.10, so neighbouring sections differ. A section with no finite
    // median gets no bar.
    for (size_t i = 0; i < sections.size(); ++i) {
        const Span& s = sections[i]->span;
        const double x0 = axis.x(static_cast<double>(s.begin) / m.rate), x1 = axis.x(static_cast<double>(s.end) / m.rate);
        c.fill(x0, kTop, x1 - x0, kPlotH, kShade, i % 2 == 0 ? 0.25 : 0.10);
        c.text(s.name, (x0 + x1) / 2, kTop + 10, 0.5, kInk, 11);
        if (std::isfinite(sections[i]->medianShortTermLufs))
            c.line(x0, y(sections[i]->medianShortTermLufs), x1, y(sections[i]->medianShortTermLufs), kMedian, 2);
    }
    // Nine grid lines, every 6 LU from −48 to 0. Each label is right-aligned 6 pixels left of the
    // plot area.
    for (double l = kLow; l <= kHigh; l += 6) {
        c.line(kLeft, y(l), kLeft + kPlotW, y(l), kGrid);
        c.text(format("%.0f", l), kLeft - 6, y(l), 1, kInk, 11);
    }
    // The short-term curve; silence sits on the floor.
    cairo_t* cr = c.cr();
    c.colour(kCurve);
    cairo_set_line_width(cr, 1.2);
    // All the points form one path stroked once. Point i sits at (i + 1) steps, so the first point
    // is one step in from the axis, not at 0.
    for (size_t i = 0; i < m.shortTermLufs.size(); ++i) {
        const double t = (static_cast<double>(i) + 1) * kShortTermStepSeconds;
        // A non-finite value is drawn on the −48 floor, so the curve stays unbroken.
        const double v = std::isfinite(m.shortTermLufs[i]) ? m.shortTermLufs[i] : kLow;
        if (i == 0) cairo_move_to(cr, axis.x(t), y(v));
        else cairo_line_to(cr, axis.x(t), y(v));
    }
    cairo_stroke(cr);
    if (std::isfinite(m.whole.integratedLufs)) {
        const double dashes[] = {6, 4};
        // The dash pattern stays on the context while line() strokes. It is cleared right after,
        // so the axes drawn next are solid.
        cairo_set_dash(cr, dashes, 2, 0);
        c.line(kLeft, y(m.whole.integratedLufs), kLeft + kPlotW, y(m.whole.integratedLufs), kIntegrated, 1.5);
        cairo_set_dash(cr, nullptr, 0, 0);
    }
    // The axes and ticks are drawn last so they sit on top of the shading and the curve.
    c.line(kLeft, kTop, kLeft, kTop + kPlotH, kInk);
    c.line(kLeft, kTop + kPlotH, kLeft + kPlotW, kTop + kPlotH, kInk);
    drawTimeTicks(c, axis, kTop + kPlotH);
    c.text("LUFS", 8, kTop - 14, 0, kInk, 11);
    char title[512];
    // snprintf cuts the title to the 511 characters the buffer holds.
    std::snprintf(title, sizeof title,
                  "%s: short-term loudness (3 s)   integrated %.1f LUFS (dashed), range %.1f LU, true peak %+.1f dBTP;"
                  " orange: each section's median",
                  report.source.c_str(), m.whole.integratedLufs, m.whole.rangeLu, m.whole.truePeakDbtp);
    c.text(title, kLeft, 16, 0, kInk, 13);
    return c.save(path, error);
}

bool drawSpectrogram(const std::string& path, const Report& report, const StereoAudio& audio, std::string& error) {
    const Measures& m = report.measures;
    constexpr int kWidth = 1200, kHeight = 460;
    constexpr int kLeft = 60, kTop = 40, kPlotW = 1120, kPlotH = 380;
    constexpr double kLowHz = 30, kHighHz = 16000, kFloorDb = -100, kRangeDb = 80;
    Canvas c(kWidth, kHeight);
    // One spectrogram cell is asked for per plot pixel. The top frequency is capped at half the
    // sample rate: at 22050 Hz it is 11025 Hz instead of 16000.
    const Spectrogram s = spectrogram(audio, kPlotW, kPlotH, kLowHz, std::min(kHighHz, audio.rate / 2.0));
    // The picture's loudest point is the top of the scale.
    const float peak = s.powerDb.empty() ? 0.0f : *std::max_element(s.powerDb.begin(), s.powerDb.end());
    // The top of the scale is the loudest cell, but never below −20 dB. With a peak of −10 dB, −90
    // dB maps to black and −10 dB to pale yellow; quieter cells clamp to black inside heat().
    const double top = std::max<double>(peak, kFloorDb + kRangeDb);
    // The cells go straight into a separate RGB24 image. Each pixel is a 32-bit 0x00RRGGBB word,
    // found through the row stride.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotW, kPlotH);
    unsigned char* pixels = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int col = 0; col < s.columns; ++col)
        for (int row = 0; row < s.rows; ++row) {
            // powerDb is stored column by column, `rows` entries per column.
            const double db = s.powerDb[static_cast<size_t>(col) * static_cast<size_t>(s.rows) + static_cast<size_t>(row)];
            const Colour h = heat((db - (top - kRangeDb)) / kRangeDb);
            // Row 0 is the lowest frequency and goes on the bottom pixel line, kPlotH − 1.
            auto* p = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(kPlotH - 1 - row) * static_cast<size_t>(stride)) + col;
            *p = (static_cast<uint32_t>(h.r * 255) << 16) | (static_cast<uint32_t>(h.g * 255) << 8) | static_cast<uint32_t>(h.b * 255);
        }
    // mark_dirty tells cairo that the pixels were written directly. The image is then painted at
    // the plot corner and freed once painted.
    cairo_surface_mark_dirty(image);
    cairo_set_source_surface(c.cr(), image, kLeft, kTop);
    cairo_paint(c.cr());
    cairo_surface_destroy(image);

    const TimeAxis axis{kLeft, kPlotW, static_cast<double>(m.frames) / m.rate};
    // Only each section's start gets a white line. The name is white too, because it sits over the
    // image.
    for (const SpanMeasures* section : sectionsOf(report)) {
        const double x0 = axis.x(static_cast<double>(section->span.begin) / m.rate);
        const double x1 = axis.x(static_cast<double>(section->span.end) / m.rate);
        c.line(x0, kTop, x0, kTop + kPlotH, kWhite, 1);
        c.text(section->span.name, (x0 + x1) / 2, kTop + 10, 0.5, kWhite, 11);
    }
    // The frequency axis is logarithmic, from lowHz at the bottom to highHz at the top. With 30 to
    // 16000 Hz that is about 9.06 octaves, so 1000 Hz (5.06 octaves up) sits near y = 40 + 380 ×
    // 0.44 ≈ 207.
    const double octaves = std::log2(s.highHz / s.lowHz);
    for (double hz : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0}) {
        if (hz < s.lowHz || hz > s.highHz) continue;
        const double yy = kTop + kPlotH * (1 - std::log2(hz / s.lowHz) / octaves);
        c.line(kLeft - 4, yy, kLeft, yy, kInk);
        // %g drops trailing zeros, so 1000 Hz reads "1k" and 50 Hz reads "50".
        c.text(hz >= 1000 ? format("%gk", hz / 1000) : format("%g", hz), kLeft - 6, yy, 1, kInk, 11);
    }
    drawTimeTicks(c, axis, kTop + kPlotH);
    c.text("Hz", 8, kTop - 14, 0, kInk, 11);
    char title[512];
    std::snprintf(title, sizeof title, "%s: spectrogram, left + right, %.0f dB from the loudest point to black",
                  report.source.c_str(), kRangeDb);
    c.text(title, kLeft, 16, 0, kInk, 13);
    return c.save(path, error);
}

// A row per channel, a column per span (the whole piece first), each cell
// coloured by the channel's loudness there; the mix's own figures on top.
// A figure in brackets is a channel's tail in a span where it starts no note.
bool drawChannels(const std::string& path, const Report& report, std::string& error) {
    const Measures& m = report.measures;
    // The whole piece comes first, then each section, in the order measureChannels measured them.
    std::vector<const SpanMeasures*> columns{&m.whole};
    for (const SpanMeasures& s : m.spans) columns.push_back(&s);
    // The mix row has channel −1 and no note counts, so its cells are never bracketed. Its figures
    // are each column's integrated loudness.
    ChannelLoudness mix{-1, "mix", {}, {}};
    for (const SpanMeasures* s : columns) mix.lufs.push_back(s->integratedLufs);
    std::vector<const ChannelLoudness*> rows{&mix};
    for (const ChannelLoudness& c : report.channels) rows.push_back(&c);

    // Cells are 90 × 26 and coloured on a −50..−10 LUFS scale.
    constexpr double kLeft = 150, kTop = 60, kCellW = 90, kCellH = 26, kLow = -50, kHigh = -10;
    // The picture is never narrower than 620. Four columns need 150 + 360 + 20 = 530, so 620 is
    // used.
    const int width = std::max(620, static_cast<int>(kLeft + kCellW * static_cast<double>(columns.size()) + 20));
    // The extra half row is the gap below the mix. The mix plus two channels gives 60 + 26 × 3.5 +
    // 20 = 171.
    const int height = static_cast<int>(kTop + kCellH * (static_cast<double>(rows.size()) + 0.5) + 20);
    Canvas c(width, height);
    for (size_t k = 0; k < columns.size(); ++k)
        c.text(columns[k]->span.name, kLeft + kCellW * (static_cast<double>(k) + 0.5), kTop - 12, 0.5, kInk, 11);
    for (size_t row = 0; row < rows.size(); ++row) {
        const ChannelLoudness& ch = *rows[row];
        // A gap between the mix and the channels.
        const double yy = kTop + kCellH * (static_cast<double>(row) + (row > 0 ? 0.5 : 0));
        // The mix is labelled by its name; a channel by its number, then its name when it has one.
        c.text(ch.channel < 0 ? ch.name : std::to_string(ch.channel) + (ch.name.empty() ? "" : " " + ch.name),
               kLeft - 8, yy + kCellH / 2, 1, kInk);
        // Cells are drawn only where both a figure and a column exist, so a short lufs list leaves
        // its last cells empty.
        for (size_t k = 0; k < ch.lufs.size() && k < columns.size(); ++k) {
            const double v = ch.lufs[k];
            const bool tail = k < ch.notes.size() && ch.notes[k] == 0;
            const double xx = kLeft + kCellW * static_cast<double>(k);
            // −30 LUFS gives t = 0.5. A non-finite figure gives 0, the darkest colour, and reads
            // "silent". Values outside the scale are clamped by heat().
            const double t = std::isfinite(v) ? (v - kLow) / (kHigh - kLow) : 0;
            c.fill(xx + 1, yy + 1, kCellW - 2, kCellH - 2, heat(t), tail ? 0.45 : 1);
            const std::string label = std::isfinite(v) ? format("%.1f", v) : "silent";
            // Pale cells (t above 0.6) and faded tail cells get dark text; the others get white.
            c.text(tail ? "(" + label + ")" : label, xx + kCellW / 2, yy + kCellH / 2, 0.5, t > 0.6 || tail ? kInk : kWhite, 11);
        }
    }
    c.text(report.source + ": each channel soloed, as heard through the master", 10, 16, 0, kInk, 13);
    char legend[256];
    std::snprintf(legend, sizeof legend,
                  "gated loudness in LUFS, colours from %.0f to %.0f; in brackets: the channel starts no note there",
                  kLow, kHigh);
    c.text(legend, 10, 34, 0, kInk, 11);
    return c.save(path, error);
}

}  // namespace

bool drawPlots(const std::string& dir, const Report& report, const StereoAudio& audio, std::string& error) {
    // Pictures are drawn in order and the first failure stops the rest, so earlier pictures stay
    // written. save() has already put the file's name in the error.
    if (!drawLoudness(dir + "/loudness.png", report, error) || !drawSpectrogram(dir + "/spectrogram.png", report, audio, error))
        return false;
    // channels.png is drawn only when channels were measured.
    return report.channels.empty() || drawChannels(dir + "/channels.png", report, error);
}

}  // namespace velmora::report

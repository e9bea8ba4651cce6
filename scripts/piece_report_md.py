#!/usr/bin/env python3
"""Turns the JSON of `velmora-tool report` into the Markdown of the measured
part of docs/the-piece.md and puts it between that file's two markers.

Usage: piece_report_md.py REPORT.json SCORE DOC LOUDNESS.png SPECTROGRAM.png [CHANNELS.json CHANNELS.png]
The pictures are the report's, as paths relative to the document's folder.
CHANNELS.json is a `report --channels` of the same piece rendered from its
sources; with it the document gets the channel table, its picture and the
balance rules.
"""
import json
import re
import statistics
import sys

BEGIN = "<!-- measured: begin (written by scripts/document-piece.sh) -->"
END = "<!-- measured: end -->"


def fmt(value, digits=1):
    if value is None or value == float("-inf") or (isinstance(value, str) and value == "-inf"):
        return "silent"
    return f"{value:.{digits}f}"


def clock(seconds):
    return f"{int(seconds // 60)}:{seconds % 60:04.1f}"


class Curve:
    """The report's short-term loudness: point i closes the window ending at (i + 1) * step seconds."""

    def __init__(self, report):
        self.step = report["short_term_step_s"]
        self.values = [float("-inf") if v is None else v for v in report["short_term_lufs"]]

    def inside(self, start, end):
        # Points whose window ends in (start, end], as the report takes a span's points.
        return [v for i, v in enumerate(self.values) if start < (i + 1) * self.step <= end + 1e-9]

    def median(self, start, end):
        return statistics.median(self.inside(start, end))

    def maximum(self, start, end):
        return max(self.inside(start, end))


def shape_rows(report, beat_seconds):
    curve = Curve(report)
    sections = {s["name"]: s for s in report["sections"]}
    median = {name: s["short_term_median_lufs"] for name, s in sections.items()}
    rows = []

    def row(target, wanted, measured, met):
        rows.append(f"| {target} | {wanted} | {measured} | {'yes' if met else '**no**'} |")

    opening = curve.maximum(3.0, 8.0)
    row("Opening", "every S from 3 s to 8 s at or below -24 LUFS", f"highest {fmt(opening)} LUFS", opening <= -24)
    intro = sections["intro"]
    intro_end = curve.median(intro["to_s"] - 8, intro["to_s"])
    row("Intro", "median S of its last 8 s at least 6 LU below the main theme's median",
        f"{fmt(intro_end)} against {fmt(median['main'])}: {fmt(median['main'] - intro_end)} LU below",
        median["main"] - intro_end >= 6)
    dip = median["main"] - median["breakdown"]
    row("Breakdown", "median at least 4 LU below the main theme's",
        f"{fmt(median['breakdown'])} against {fmt(median['main'])}: {fmt(dip)} LU below", dip >= 4)
    build = sections["build"]
    last_beat = build["to_s"] - beat_seconds
    build_start = curve.median(build["from_s"], build["from_s"] + 8)
    build_end = curve.median(last_beat - 8, last_beat)
    row("Build", "median S of its last 8 s before its final beat at least 4 LU above its first 8 s",
        f"{fmt(build_start)} to {fmt(build_end)}: {fmt(build_end - build_start)} LU up", build_end - build_start >= 4)
    loudest = max(median, key=median.get)
    others = max(v for k, v in median.items() if k != "climax")
    row("Climax", "the highest median of all sections",
        f"{fmt(median['climax'])}; next {fmt(others)} ({loudest} is highest)", loudest == "climax")
    outro = sections["outro"]
    outro_start = curve.median(outro["from_s"], outro["from_s"] + 8)
    outro_end = curve.median(outro["to_s"] - 8, outro["to_s"])
    row("Outro", "its last 8 s before the tails at least 6 LU below its first 8 s",
        f"{fmt(outro_start)} to {fmt(outro_end)}: {fmt(outro_start - outro_end)} LU down", outro_start - outro_end >= 6)
    whole = report["whole"]
    lra, integrated = whole["loudness_range_lu"], whole["integrated_lufs"]
    row("Whole piece", "loudness range 6 to 11 LU; integrated -14 to -10 LUFS",
        f"{fmt(lra)} LU; {fmt(integrated)} LUFS", 6 <= lra <= 11 and -14 <= integrated <= -10)
    dc = max(abs(whole["dc_left"]), abs(whole["dc_right"]))
    row("Master", "true peak at or below -1.0 dBTP; no sample at the clip limit; \\|DC\\| below 0.001",
        f"{fmt(whole['true_peak_dbtp'])} dBTP; {whole['clipped_samples']} samples; {dc:.5f}",
        whole["true_peak_dbtp"] <= -1.0 and whole["clipped_samples"] == 0 and dc < 0.001)
    lowest = min(report["sections"], key=lambda s: s["correlation"])
    row("Space", "left/right correlation 0.5 to 0.85, no section below 0.3",
        f"{whole['correlation']:.2f}; lowest {lowest['correlation']:.2f} ({lowest['name']})",
        0.5 <= whole["correlation"] <= 0.85 and lowest["correlation"] >= 0.3)
    low = whole["side_to_mid_below_120hz"]
    row("Low end", "side-to-mid ratio below 120 Hz under 0.1", f"{low:.3f}", low < 0.1)
    return rows


def span_rows(report):
    rows = []
    for s in [report["whole"]] + report["sections"]:
        rows.append(
            f"| {s['name']} | {clock(s['from_s'])} | {clock(s['to_s'])} | {fmt(s['integrated_lufs'])} | "
            f"{fmt(s['short_term_median_lufs'])} | {fmt(s['short_term_max_lufs'])} | {fmt(s['loudness_range_lu'])} | "
            f"{fmt(s['true_peak_dbtp'])} | {fmt(s['sample_peak_dbfs'])} | {s['clipped_samples']} | "
            f"{s['dc_left']:+.5f} | {s['correlation']:.2f} | {s['side_to_mid']:.2f} | {s['side_to_mid_below_120hz']:.3f} |")
    return rows


# The bar map's theme: the lead plays it in the main section, the climax
# (doubled by the violin an octave down) and the outro; the violin
# (channel 8, strings) plays the breakdown's melody.
THEME = {"main": "lead", "breakdown": "strings", "climax": "lead", "outro": "lead"}
# Channels that play tunes and chords, as against drums, risers and impacts.
MELODIC = {"bass", "pads", "arp", "lead", "strings", "vocal", "resonator", "bells", "stabs", "choir"}
# No channel that starts notes in a section may sit further below the mix there.
MOST_BELOW_MIX_LU = 30.0


def loudness(value):
    return float("-inf") if value is None else value


def channel_rows(report):
    spans = [report["whole"]] + report["sections"]
    rows = ["| Channel | " + " | ".join(s["name"] for s in spans) + " |", "|---" * (len(spans) + 1) + "|",
            "| mix | " + " | ".join(fmt(s["integrated_lufs"]) for s in spans) + " |"]
    for c in report["channels"]:
        cells = []
        for value, notes in zip([c["whole_lufs"]] + c["section_lufs"], [c["whole_notes"]] + c["section_notes"]):
            cells.append(fmt(value) if notes else f"({fmt(value)})")
        rows.append(f"| {c['channel']} {c['name']} | " + " | ".join(cells) + " |")
    return rows


def balance_rows(report):
    rows = ["| Section | Theme on | Its loudness | Loudest other melodic channel | Theme loudest | "
            "Quietest channel starting notes | Below the mix | Within 30 LU |", "|---|---|---|---|---|---|---|---|"]
    for k, section in enumerate(report["sections"]):
        name, mix = section["name"], loudness(section["integrated_lufs"])
        playing = [(loudness(c["section_lufs"][k]), c["name"]) for c in report["channels"] if c["section_notes"][k] > 0]
        if not playing:
            continue
        theme, theme_cells = THEME.get(name), ["—", "—", "—", "—"]
        if theme:
            own = next(v for v, n in playing if n == theme)
            other = max((v, n) for v, n in playing if n in MELODIC and n != theme)
            theme_cells = [theme, fmt(own), f"{other[1]} {fmt(other[0])}", "yes" if own > other[0] else "**no**"]
        quietest = min(playing)
        below = mix - quietest[0]
        rows.append(f"| {name} | " + " | ".join(theme_cells) +
                    f" | {quietest[1]} {fmt(quietest[0])} | {fmt(below)} LU | {'yes' if below <= MOST_BELOW_MIX_LU else '**no**'} |")
    return rows


def channel_lines(report, mix_report, picture):
    if abs(report["whole"]["integrated_lufs"] - mix_report["whole"]["integrated_lufs"]) > 0.05:
        sys.exit("piece_report_md.py: the channel report's mix is not the render measured above")
    return ["", "### Each channel, as heard", "",
            "`velmora-tool report --sources data --channels` (whose mix is the render measured above) renders "
            "every channel that plays notes once more on its own "
            "(a solo) and measures it after the buses and the master, as it is heard in the mix: its gated "
            "loudness in LUFS over the whole piece and in each section, under the mix's own. A figure in "
            "brackets is a section where the channel starts no note (a tail, or silence).", "",
            f"![Each channel's loudness per section]({picture})", ""] + channel_rows(report) + [
            "", "### Balance", "",
            "Where the bar map names a channel as carrying the theme, it must be the loudest melodic channel "
            f"of the section ({', '.join(sorted(MELODIC))}); and no channel that starts notes in a section may "
            f"sit more than {MOST_BELOW_MIX_LU:g} LU below the mix there.", ""] + balance_rows(report)


def main():
    report_path, score_path, doc_path, loudness, spectrogram = sys.argv[1:6]
    report = json.load(open(report_path))
    tempo = float(re.search(r"^tempo\s+([0-9.]+)", open(score_path).read(), re.M).group(1))
    lines = [BEGIN, "", "## Measured", "",
             "Everything below is `velmora-tool report` on `velmora --wav`, sections as the score marks "
             "them; S is the short-term loudness (3 s window, a point every "
             f"{report['short_term_step_s']:g} s).", "",
             f"![Short-term loudness of the whole piece, sections shaded]({loudness})", "",
             f"![Spectrogram of the whole piece]({spectrogram})", "",
             "The report's pictures: the short-term loudness with the sections shaded, and the spectrogram "
             "(time left to right over 315 s, 30 Hz to 16 kHz on a log scale bottom to top).", ""]
    lines += ["### The shape", "", "| Target | Wanted | Measured | Met |", "|---|---|---|---|"]
    lines += shape_rows(report, 60.0 / tempo)
    lines += ["", "### The whole piece and its sections", "",
              "| Span | From | To | I LUFS | S median | S max | LRA LU | TP dBTP | Peak dBFS | Clipped | DC left | "
              "Corr | S/M | S/M < 120 Hz |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    lines += span_rows(report)
    if len(sys.argv) > 7:
        lines += channel_lines(json.load(open(sys.argv[6])), report, sys.argv[7])
    lines += ["", END]
    text = open(doc_path).read()
    block = "\n".join(lines)
    if BEGIN in text:
        text = text[:text.index(BEGIN)] + block + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + block + "\n"
    open(doc_path, "w").write(text)


main()

/*
 * Builds the end-of-run timing table as text lines: a banner, a header, one row per node that has
 * ticks, a footer with node counts, and any suggestions. Each row takes its average, max and
 * stddev from the profiler statistics. When the node is found in the safety monitor's reports, the
 * row also shows its p99, budget, overrun, tick and miss counts; otherwise those cells show "-"
 * and overruns shows "0". Columns line up because the padding helpers count code points rather
 * than bytes, and long names are shortened by name_cell. Suggestions are collected during the row
 * loop and added only after the closing rule.
 */
#include "scheduling/run/timing_report.hpp"

#include <fmt/format.h>

#include "core/format.hpp"

namespace tavik {

namespace {

const std::string kEq(99, '=');
const std::string kDash(99, '-');

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx). For
// example, "µs" is 3 bytes but 2 code points.
size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Pads to `width` characters (code points), as the console shows them.
std::string left(std::string_view s, size_t width) {
    std::string out(s);
    // A string already at or past `width` is returned unchanged, never truncated.
    for (size_t n = code_points(s); n < width; ++n) out.push_back(' ');
    return out;
}

// Like left, but the padding goes before the text, so numbers line up on their right edge.
std::string right(std::string_view s, size_t width) {
    std::string out;
    for (size_t n = code_points(s); n < width; ++n) out.push_back(' ');
    out.append(s);
    return out;
}

// The name itself up to 20 bytes, else its first 17 bytes (cut back to a
// character boundary) and "...".
std::string name_cell(const std::string& name) {
    if (name.size() <= 20) return name;
    // Example: a 25-byte ASCII name keeps bytes 0 to 16 and gains "...", 20 characters in all. If
    // byte 17 is a continuation byte, the cut moves back so no multi-byte character is split.
    size_t cut = 17;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut) + "...";
}

}  // namespace

std::vector<std::string> timing_report_lines(const RuntimeProfiler::StatsMap& stats,
                                             const std::optional<TimingReports>& reports, size_t node_count) {
    std::vector<std::string> lines;
    // No statistics means no report at all, not even the banner.
    if (stats.empty()) return lines;
    lines.push_back("\n" + kEq);
    lines.push_back("TIMING REPORT (per-node)");
    lines.push_back(kEq);
    // These header widths must match the cell widths used for each row below, column for column.
    lines.push_back(left("Node", 20) + " " + right("Avg(us)", 8) + " " + right("P99(us)", 8) + " " + right("Max(us)", 8) +
                    " " + right("Stddev", 8) + " " + right("Budget(us)", 10) + " " + right("Overruns", 8) + " " +
                    right("Ticks", 8) + " " + right("Misses", 8));
    lines.push_back(kDash);
    std::vector<std::string> suggestions;
    for (const auto& [name, s] : stats) {  // the map is in ascending byte order
        // A node with zero ticks gets no row, but it still counts in the footer's "Ticked" figure,
        // which is stats.size().
        if (s.count == 0) continue;
        // These are the cell values shown for a node that has no entry in the monitor's reports.
        std::string p99 = "-", budget = "-", overruns = "0", ticks = "-", misses = "-", flag;
        const NodeTimingReport* r = nullptr;
        if (reports) {
            auto it = reports->find(name);
            if (it != reports->end()) r = &it->second;
        }
        if (r != nullptr) {
            p99 = std::to_string(r->stats.p99_us);
            budget = r->budget ? std::to_string(whole_micros(*r->budget)) : "-";
            overruns = std::to_string(r->budget_overruns);
            ticks = std::to_string(r->stats.count);
            misses = std::to_string(r->deadline_misses);
            // The "!" goes right after the misses cell and marks any node with at least one
            // overrun.
            if (r->budget_overruns != 0) flag = "!";
        }
        lines.push_back(left(name_cell(name), 20) + " " + right(fixed_float(s.avg_us, 0), 8) + " " + right(p99, 8) + " " +
                        right(fixed_float(s.max_us, 0), 8) + " " + right(fixed_float(s.stddev_us, 1), 8) + " " +
                        right(budget, 10) + " " + right(overruns, 8) + " " + right(ticks, 8) + " " + right(misses, 7) +
                        flag);
        if (r != nullptr) {
            // A budget is suggested only for a node the monitor has timed (nonzero p99) that has
            // no budget.
            if (!r->budget && r->stats.p99_us != 0) {
                suggestions.push_back(fmt::format(
                    "  {} — no budget set (min={}us avg={}us p99={}us max={}us). Use .rate() to auto-derive budget", name,
                    r->stats.min_us, r->stats.avg_us, r->stats.p99_us, r->stats.max_us));
            }
            // Example: 11 or more overruns trigger this suggestion; 10 do not.
            if (r->budget_overruns > 10) {
                suggestions.push_back(fmt::format("  {} — {} overruns. Consider increasing budget or reducing tick complexity",
                                                  name, r->budget_overruns));
            }
        }
    }
    lines.push_back(kDash);
    // node_count comes from the caller and can exceed both the rows printed and the ticked count.
    lines.push_back(fmt::format("Total nodes: {}  |  Ticked: {}", node_count, stats.size()));
    if (!suggestions.empty()) {
        lines.push_back("\nSuggestions:");
        // Moving the strings out is fine because suggestions is not read again.
        for (auto& s : suggestions) lines.push_back(std::move(s));
    }
    // The leading newline on the first line and the trailing one here leave blank space around the
    // report when each entry is printed as a line.
    lines.push_back(kEq + "\n");
    return lines;
}

}  // namespace tavik

// TransformFrame's descriptions of the tree: frame records, statistics, the
// tree text, YAML and DOT. They only read: slots lock-free, the registry and
// the child lists under their read locks, one lock at a time, so a report
// taken while frames change shows each frame as it was when read.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/format.hpp"
#include "sys/terminal.hpp"
#include "tf/transform_frame.hpp"

namespace tavik::tf {

namespace {

// What a report says about one frame's data.
struct FrameData {
    bool registered = false;
    uint32_t id = NO_FRAME;
    bool in_range = false;  // id below the physical slot count
    bool is_static = false;
    std::optional<std::pair<uint64_t, uint64_t>> range;  // none: no data
    // Static frame, or newest timestamp at the static marker.
    bool shows_static() const { return is_static || (range && range->second == STATIC_TIMESTAMP); }
    // "no data", "static", or the buffered times by `times` (oldest, newest).
    template <class Times>
    std::string state(Times times) const {
        // The checks run in order. An unknown name or an out-of-range id gives "no data" before
        // staticness is tested. A static frame reads "static" even though read_frame leaves its
        // range empty.
        if (!registered || !in_range) return "no data";
        if (shows_static()) return "static";
        if (!range) return "no data";
        return times(range->first, range->second);
    }
};

// Each field is read separately without a common lock, so they can come from different moments.
// The range is read only for dynamic frames.
FrameData read_frame(const TransformFrame& tree, std::string_view name) {
    FrameData d;
    auto id = tree.frame_id(name);
    if (!id) return d;
    d.registered = true;
    d.id = *id;
    d.in_range = *id < tree.core().slot_count();
    if (!d.in_range) return d;
    d.is_static = tree.core().kind(*id) == FrameKind::Static;
    if (!d.is_static) d.range = tree.core().time_range(*id);
    return d;
}

bool is_root(const TransformFrame& tree, uint32_t id) {
    // An id beyond the slot count has no readable parent and so counts as a root.
    return id >= tree.core().slot_count() || tree.core().parent(id) == NO_FRAME;
}

size_t depth_of(const TransformFrame& tree, uint32_t id) {
    const size_t len = tree.core().path_to_root(id).size();
    // The depth is one less than the path length: a path of three ids gives 2, and an empty path
    // gives 0.
    return len == 0 ? 0 : len - 1;
}

}  // namespace

std::optional<FrameInfo> TransformFrame::frame_info(std::string_view name) const {
    auto id = registry_->lookup(name);
    if (!id) return std::nullopt;
    FrameInfo info;
    info.name = std::string(name);
    info.id = *id;
    // The parent name stays empty when the parent id has no name.
    if (const uint32_t p = core_->parent(*id); p != NO_FRAME) info.parent = registry_->lookup_name(p);
    info.is_static = *id < core_->slot_count() && core_->kind(*id) == FrameKind::Static;
    if (*id < core_->slot_count() && !info.is_static) {
        auto range = core_->time_range(*id);
        // A (0, 0) range is treated as no data, as is the static marker.
        if (range && range->second != STATIC_TIMESTAMP && !(range->first == 0 && range->second == 0))
            info.time_range = range;
    }
    info.children_count = core_->child_count(*id);
    info.depth = depth_of(*this, *id);
    return info;
}

std::vector<FrameInfo> TransformFrame::frame_info_all() const {
    std::vector<FrameInfo> out;
    for (const auto& name : registry_->all_names())
        if (auto info = frame_info(name)) out.push_back(std::move(*info));
    return out;
}

FrameStats TransformFrame::stats() const {
    FrameStats s;
    s.static_frames = core_->static_count();
    s.dynamic_frames = core_->dynamic_count();
    s.total_frames = s.static_frames + s.dynamic_frames;
    s.max_frames = config().max_frames;
    s.history_len = config().history_len;
    // Depths are remembered per id, so a deep tree costs one walk per frame
    // rather than one walk per frame and ancestor.
    constexpr size_t kUnknown = SIZE_MAX;
    // Depths are indexed by id, so ids at or above n are counted as roots only and skipped for
    // depth.
    const size_t n = core_->slot_count();
    std::vector<size_t> depth(n, kUnknown);
    std::vector<uint32_t> walk;
    for (const auto& name : registry_->all_names()) {
        auto id = registry_->lookup(name);
        if (!id) continue;
        if (is_root(*this, *id)) ++s.root_count;
        if (*id >= n) continue;
        // Up to the root or to an id whose depth is known, bounded like
        // path_to_root.
        walk.clear();
        uint32_t cur = *id;
        // The walk stops at a root, an out-of-range id, an id of known depth, or after n steps, so
        // a parent cycle cannot loop forever.
        while (cur != NO_FRAME && cur < n && depth[cur] == kUnknown && walk.size() < n) {
            walk.push_back(cur);
            cur = core_->parent(cur);
        }
        // Worked example: with chain c→b→a and a a root, walking from c gives walk [c, b, a] and d
        // starts at 0, so a=0, b=1, c=2. A later frame e under b walks [e], stops at b (depth 1)
        // and gets 2.
        size_t d = (cur != NO_FRAME && cur < n && depth[cur] != kUnknown) ? depth[cur] + 1 : 0;
        for (size_t i = walk.size(); i-- > 0;) {
            depth[walk[i]] = d;
            ++d;
        }
        s.tree_depth = std::max(s.tree_depth, depth[*id]);
    }
    return s;
}

std::string TransformFrame::format_tree() const {
    std::string out = "TransformFrame Tree:\n";
    // Depth-first with an explicit stack, so a deep tree cannot exhaust the
    // native stack.
    struct Item {
        std::string name;
        std::string indent;
        bool is_last;
        bool is_root;
    };
    std::vector<Item> stack;
    auto roots = registry_->all_names();
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
        auto id = registry_->lookup(*it);
        // Roots are pushed in reverse, so they pop and print in all_names order.
        if (id && is_root(*this, *id)) stack.push_back({*it, "", true, true});
    }
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        const FrameData d = read_frame(*this, item.name);
        // A root has no branch glyph. Other frames get the corner glyph when they are the last
        // child and the tee glyph otherwise.
        const char* branch = item.is_root ? "" : (item.is_last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ");
        // "[?]" marks a name that was unregistered between listing and reading.
        const char* marker = !d.registered ? "[?]" : (d.is_static ? "[S]" : "[D]");
        const std::string time = d.state([](uint64_t, uint64_t newest) { return fmt::format("t={}ns", newest); });
        out += fmt::format("{}{}{} {} ({})\n", item.indent, branch, item.name, marker, time);

        const std::string child_indent =
            item.is_root ? std::string() : item.indent + (item.is_last ? "    " : "\u2502   ");
        const auto kids = children(item.name);
        // Children are pushed last first, so the first child prints first. Only index
        // kids.size()-1 is marked last.
        for (size_t i = kids.size(); i-- > 0;) stack.push_back({kids[i], child_indent, i + 1 == kids.size(), false});
    }
    return out;
}

std::string TransformFrame::frames_as_yaml() const {
    std::string out = "# TransformFrame tree export\n";
    for (const auto& name : registry_->all_names()) {
        const FrameData d = read_frame(*this, name);
        if (!d.registered) continue;
        std::optional<std::string> parent_name;
        // A parent without a name prints as "(root)".
        if (const uint32_t p = core_->parent(d.id); p != NO_FRAME) parent_name = registry_->lookup_name(p);
        out += fmt::format("{}:\n  parent: {}\n  type: {}\n", name, parent_name.value_or("(root)"),
                           d.is_static ? "static" : "dynamic");
        // No data shows as never: the id is out of range, or a dynamic frame has no range. Static
        // frames, including a dynamic one whose newest stamp is the marker, show [0, inf].
        if (!d.in_range || (!d.is_static && !d.range))
            out += "  last_update: never\n  buffer_range: []\n";
        else if (d.shows_static())
            out += "  last_update: static\n  buffer_range: [0, inf]\n";
        else
            out += fmt::format("  last_update: {}ns\n  buffer_range: [{}ns, {}ns]\n", d.range->second,
                               d.range->first, d.range->second);
    }
    return out;
}

std::string TransformFrame::frames_as_dot() const {
    std::string out = "digraph transform_frame {\n  rankdir=TB;\n  node [shape=box, fontname=\"monospace\"];\n\n";
    for (const auto& name : registry_->all_names()) {
        const FrameData d = read_frame(*this, name);
        if (!d.registered) continue;
        const std::string time =
            d.state([](uint64_t oldest, uint64_t newest) { return fmt::format("t=[{}..{}]ns", oldest, newest); });
        // Static frames are drawn as doubleoctagons and dynamic ones as boxes. Each label holds
        // the name and the state on a second line.
        out += fmt::format("  \"{}\" [label=\"{}\\n{}\", shape={}];\n", name, name, time,
                           d.is_static ? "doubleoctagon" : "box");
        const uint32_t p = core_->parent(d.id);
        if (p == NO_FRAME) continue;
        auto parent_name = registry_->lookup_name(p);
        // No edge is drawn when the parent id has no name.
        if (!parent_name) continue;
        out += fmt::format("  \"{}\" -> \"{}\"", *parent_name, name);
        if (auto e = core_->read_latest(d.id)) {
            const auto& v = e->transform.translation;
            // The edge label is the length of the latest translation to three decimals: (3, 4, 0)
            // gives "5.000m". A frame without data gets an unlabelled edge.
            const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            out += fmt::format(" [label=\"{}m\"];\n", fixed_float(length, 3));
        } else {
            out += ";\n";
        }
    }
    out += "}\n";
    return out;
}

std::string TransformFrame::diagnose_chain_failure_named(std::string_view source, uint32_t source_id,
                                                         std::string_view target, uint32_t target_id) const {
    const auto path_a = core_->path_to_root(source_id);
    const auto path_b = core_->path_to_root(target_id);
    // The names a failed lookup shows are escaped: the text's lines are its own.
    const std::string shown_source = sys::escape_control_chars(source);
    const std::string shown_target = sys::escape_control_chars(target);
    // An empty path means the frame has no path to report, so it is called not initialized.
    if (path_a.empty()) return fmt::format("Frame '{}' is not initialized", shown_source);
    if (path_b.empty()) return fmt::format("Frame '{}' is not initialized", shown_target);
    const std::string root_a = sys::escape_control_chars(display_name(path_a.back()));
    const std::string root_b = sys::escape_control_chars(display_name(path_b.back()));
    // Roots are compared by their escaped display names, not by id.
    if (root_a != root_b)
        return fmt::format(
            "Frames '{}' and '{}' are in disconnected trees (root '{}' vs root '{}'). Chain: {} \u2192 ... \u2192 "
            "{}, {} \u2192 ... \u2192 {}",
            shown_source, shown_target, root_a, root_b, shown_source, root_a, shown_target, root_b);
    // A lookup composes the transforms of the frames below the two paths'
    // first shared frame: only those, each once, can break it for want of
    // data (the shared frames, the root among them, are never composed).
    size_t shared = 0;
    // This counts the ids the two paths share from the root end. Paths [a, b, r] and [c, b, r]
    // share 2, so only a and c are examined below.
    while (shared < path_a.size() && shared < path_b.size() &&
           path_a[path_a.size() - 1 - shared] == path_b[path_b.size() - 1 - shared])
        ++shared;
    std::vector<uint32_t> named;
    std::vector<std::string> lines;
    for (const auto* path : {&path_a, &path_b})
        for (size_t i = 0; i + shared < path->size(); ++i) {
            const uint32_t id = (*path)[i];
            // Static frames always answer from entry 0 and are skipped.
            if (id < core_->slot_count() && core_->kind(id) == FrameKind::Static) continue;
            // A frame on both paths below the shared part is listed once.
            if (core_->read_latest(id) || std::find(named.begin(), named.end(), id) != named.end()) continue;
            named.push_back(id);
            lines.push_back(fmt::format("  '{}': no transform data published",
                                        sys::escape_control_chars(display_name(id))));
        }
    // Every examined frame has data, so the failure is put down to the tree changing while the
    // lookup ran.
    if (lines.empty())
        return fmt::format(
            "No transform path between '{}' and '{}' (both share root '{}', topology may have changed concurrently)",
            shown_source, shown_target, root_a);
    return fmt::format("No transform path between '{}' and '{}':\n{}", shown_source, shown_target,
                       fmt::join(lines, "\n"));
}

}  // namespace tavik::tf

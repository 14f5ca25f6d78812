/*
 * Implements the TransformFrame handle: name-based calls resolve names to ids through the shared
 * registry and are then forwarded to the shared core, which stores transforms and computes chains.
 * A successful update_transform call bumps the shared notifier, and wait_for_transform sleeps on
 * that counter between retries. Lookup errors from the core are rewritten to carry frame names and
 * a diagnosis. Staleness queries compare wall-clock nanoseconds with the newest stamp in a frame's
 * buffer, and static frames count as never stale.
 */
#include "tf/transform_frame.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "sys/terminal.hpp"

namespace tavik::tf {

TResult<uint64_t> timestamp_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 yields a negative count, which the unsigned result could not hold.
    if (ns < 0) return err(TavikError::internal("system clock before UNIX epoch"));
    return static_cast<uint64_t>(ns);
}

TransformFrame::TransformFrame(std::shared_ptr<TransformFrameCore> core, std::shared_ptr<FrameRegistry> registry)
    : core_(std::move(core)), registry_(std::move(registry)), notifier_(std::make_shared<TransformNotifier>()) {}

TResult<TransformFrame> TransformFrame::with_config(const TransformFrameConfig& config) {
    auto core = TAVIK_TRY(TransformFrameCore::create(config));
    // The registry is built over the same core and enforces config.max_frames and enable_overflow.
    auto registry = std::make_shared<FrameRegistry>(core, config.max_frames, config.enable_overflow);
    return TransformFrame(std::move(core), std::move(registry));
}

namespace {
// The presets always pass the configuration check; only memory can fail.
TransformFrame preset(const TransformFrameConfig& config) {
    auto tree = TransformFrame::with_config(config);
    // Any failure surfaces as std::bad_alloc, since the preset returns a plain TransformFrame.
    if (!tree) throw std::bad_alloc();
    return std::move(tree).value();
}
}  // namespace

TransformFrame TransformFrame::small() { return preset(TransformFrameConfig::small()); }
TransformFrame TransformFrame::medium() { return preset(TransformFrameConfig::medium()); }
TransformFrame TransformFrame::large() { return preset(TransformFrameConfig::large()); }
TransformFrame TransformFrame::massive() { return preset(TransformFrameConfig::massive()); }

TResult<uint32_t> TransformFrame::require(std::string_view name) const {
    if (auto id = registry_->lookup(name)) return *id;
    return err(TavikError(NotFoundError::Frame{std::string(name)}));
}

TResult<std::pair<uint32_t, uint32_t>> TransformFrame::require_pair(std::string_view source,
                                                                    std::string_view target) const {
    auto [a, b] = registry_->lookup_pair(source, target);
    if (!a) return err(TavikError(NotFoundError::Frame{std::string(source)}));
    if (!b) return err(TavikError(NotFoundError::Frame{std::string(target)}));
    return std::pair{*a, *b};
}

std::string TransformFrame::display_name(uint32_t id) const {
    if (auto name = registry_->lookup_name(id)) return *name;
    return fmt::format("#{}", id);
}

// --- Registration and writing ---

TResult<uint32_t> TransformFrame::register_frame(std::string_view name, std::optional<std::string_view> parent) {
    return registry_->register_frame(name, parent);
}

TResult<uint32_t> TransformFrame::register_static_frame(std::string_view name, const Transform& transform,
                                                        std::optional<std::string_view> parent) {
    // Refuse the transform first: a frame registered without it would stay
    // for good (static frames cannot be unregistered) and act as the identity.
    if (auto why = transform.validate())
        return err(TavikError(ValidationError::Other{fmt::format("Transform: {}", *why)}));
    // A registry failure returns here, before the core is touched.
    const uint32_t id = TAVIK_TRY(registry_->register_static(name, parent));
    TAVIK_TRY_VOID(core_->set_static_transform(id, transform));
    return id;
}

TResult<void> TransformFrame::unregister_frame(std::string_view name) { return registry_->unregister(name); }

TResult<void> TransformFrame::set_static_transform(std::string_view name, const Transform& transform) {
    const uint32_t id = TAVIK_TRY(require(name));
    return core_->set_static_transform(id, transform);
}

TResult<void> TransformFrame::update_transform(std::string_view name, const Transform& transform,
                                               uint64_t timestamp_ns) {
    const uint32_t id = TAVIK_TRY(require(name));
    // The name is passed on for the core to use; the by-id path below passes none.
    TAVIK_TRY_VOID(core_->update(id, transform, timestamp_ns, name));
    // Reached only on success, so a refused write wakes no waiter.
    notifier_->notify_all();
    return {};
}

TResult<void> TransformFrame::update_transform_by_id(uint32_t id, const Transform& transform,
                                                     uint64_t timestamp_ns) {
    // The id goes straight to the core without a registry lookup.
    TAVIK_TRY_VOID(core_->update(id, transform, timestamp_ns));
    notifier_->notify_all();
    return {};
}

// --- Names and structure ---

std::optional<std::string> TransformFrame::parent(std::string_view name) const {
    // An unknown name and a frame without a parent both give nullopt.
    auto id = registry_->lookup(name);
    if (!id) return std::nullopt;
    const uint32_t p = core_->parent(*id);
    if (p == NO_FRAME) return std::nullopt;
    return registry_->lookup_name(p);
}

std::vector<std::string> TransformFrame::children(std::string_view name) const {
    std::vector<std::string> out;
    auto id = registry_->lookup(name);
    if (!id) return out;
    // Children whose ids have no name in the registry are skipped.
    for (uint32_t child : core_->children(*id))
        if (auto n = registry_->lookup_name(child)) out.push_back(std::move(*n));
    return out;
}

TResult<std::vector<std::string>> TransformFrame::frame_chain(std::string_view source,
                                                              std::string_view target) const {
    const auto [a, b] = TAVIK_TRY(require_pair(source, target));
    std::vector<std::string> out;
    // A frame to itself is a one-element chain, answered without asking the core.
    if (a == b) {
        out.emplace_back(source);
        return out;
    }
    auto chain = core_->get_or_compute_chain(a, b);
    // No chain means the two frames are not connected in the tree; both names have their control
    // characters escaped in the message.
    if (!chain)
        return err(TavikError(CommunicationError::SerializationFailed{
            fmt::format("No transform path between '{}' and '{}'", sys::escape_control_chars(source),
                        sys::escape_control_chars(target))}));
    for (uint32_t id : *chain)
        if (auto n = registry_->lookup_name(id)) out.push_back(std::move(*n));
    return out;
}

// --- Lookups ---

TResult<Transform> TransformFrame::lookup(std::string_view source, std::string_view target,
                                          std::optional<uint64_t> at) const {
    const auto [a, b] = TAVIK_TRY(require_pair(source, target));
    // The same frame gives the identity, even when a time is given.
    if (a == b) return Transform::identity();
    FrameChain chain;
    // With `at` empty, compose_chain uses each frame's latest value; otherwise it uses the values
    // at that time.
    if (core_->get_or_compute_chain(a, b, chain))
        if (auto t = core_->compose_chain(chain.ids(), at)) return *t;
    // A missing chain and a failed composition both end here with the same diagnosis.
    return err(TavikError(CommunicationError::SerializationFailed{diagnose_chain_failure_named(source, a, target, b)}));
}

TResult<Transform> TransformFrame::tf(std::string_view source, std::string_view target) const {
    return lookup(source, target, std::nullopt);
}

TResult<Transform> TransformFrame::tf_at(std::string_view source, std::string_view target, uint64_t t) const {
    return lookup(source, target, t);
}

// Ids are used as given; any failure gives nullopt with no diagnosis.
std::optional<Transform> TransformFrame::tf_by_id(uint32_t source, uint32_t target) const {
    if (source == target) return Transform::identity();
    FrameChain chain;
    if (!core_->get_or_compute_chain(source, target, chain)) return std::nullopt;
    return core_->compose_chain(chain.ids());
}

TResult<Transform> TransformFrame::named(TResult<Transform> r, std::string_view source, uint32_t a,
                                         std::string_view target, uint32_t b) const {
    if (r.ok()) return r;
    // Only two error shapes are rewritten: SerializationFailed gets the diagnosis after its
    // reason, and Extrapolation gets the frame's name. Every other error passes through unchanged.
    const auto* communication = std::get_if<CommunicationError>(&r.error().payload());
    const auto* failed =
        communication ? std::get_if<CommunicationError::SerializationFailed>(&communication->v) : nullptr;
    if (failed != nullptr)
        return err(TavikError(CommunicationError::SerializationFailed{
            fmt::format("{}: {}", failed->reason, diagnose_chain_failure_named(source, a, target, b))}));
    const auto* transform = std::get_if<TransformError>(&r.error().payload());
    const auto* x = transform ? std::get_if<TransformError::Extrapolation>(&transform->v) : nullptr;
    if (x == nullptr) return r;
    // The core names the frame by its id; its name follows in the text.
    uint32_t id = 0;
    const char* end = x->frame.data() + x->frame.size();
    const auto parsed = std::from_chars(x->frame.data(), end, id);
    // The frame text must be a decimal id and nothing else: "12" parses, while "12a" stops before
    // the end and leaves r as it was.
    if (parsed.ec != std::errc() || parsed.ptr != end) return r;
    auto name = frame_name(id);
    // An id with no registered name keeps the original error.
    if (!name) return r;
    return err(TavikError(
        TransformError::Extrapolation{x->frame, x->requested_ns, x->oldest_ns, x->newest_ns, std::move(*name)}));
}

TResult<Transform> TransformFrame::tf_at_strict(std::string_view source, std::string_view target,
                                                uint64_t t) const {
    const auto [a, b] = TAVIK_TRY(require_pair(source, target));
    return named(core_->resolve_at_strict(a, b, t), source, a, target, b);
}

TResult<Transform> TransformFrame::tf_at_with_tolerance(std::string_view source, std::string_view target, uint64_t t,
                                                        uint64_t tolerance_ns) const {
    const auto [a, b] = TAVIK_TRY(require_pair(source, target));
    return named(core_->resolve_at_with_tolerance(a, b, t, tolerance_ns), source, a, target, b);
}

// This checks topology only: it asks whether a chain exists, not whether there is data to compose
// along it.
bool TransformFrame::can_transform(std::string_view source, std::string_view target) const {
    auto a = registry_->lookup(source);
    auto b = registry_->lookup(target);
    if (!a || !b) return false;
    if (*a == *b) return true;
    FrameChain chain;
    return core_->get_or_compute_chain(*a, *b, chain);
}

bool TransformFrame::can_transform_at(std::string_view source, std::string_view target, uint64_t t) const {
    // Runs the full strict lookup and discards the transform.
    return tf_at_strict(source, target, t).ok();
}

bool TransformFrame::can_transform_at_with_tolerance(std::string_view source, std::string_view target, uint64_t t,
                                                     uint64_t tolerance_ns) const {
    return tf_at_with_tolerance(source, target, t, tolerance_ns).ok();
}

TResult<Transform> TransformFrame::wait_for_transform(std::string_view source, std::string_view target,
                                                      std::chrono::nanoseconds timeout,
                                                      const std::function<bool()>& keep_waiting,
                                                      std::chrono::nanoseconds slice) const {
    using Clock = std::chrono::steady_clock;
    if (timeout.count() < 0)
        return err(TavikError(ValidationError::Other{
            fmt::format("wait_for_transform timeout must not be negative (got {}ns)", timeout.count())}));
    // The counter is read before each attempt, so an update that lands after a
    // failed attempt ends the following sleep at once.
    uint64_t seen = notifier_->updates();
    // When the transform is already available, no deadline is computed and no sleep happens.
    if (auto r = tf(source, target)) return r;
    const auto now = Clock::now();
    // Keeps now + timeout within the clock's range; a timeout of nanoseconds::max() is refused
    // here.
    if (timeout > Clock::time_point::max() - now)
        return err(TavikError::internal("overflow when adding duration to instant"));
    const auto deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
    // A zero or negative slice is raised to one clock tick, so each sliced sleep ends in the
    // future.
    const auto step = std::max(std::chrono::duration_cast<Clock::duration>(slice), Clock::duration(1));
    for (;;) {
        const auto start = Clock::now();
        if (start >= deadline) {
            // A frame missing from the tree is why no transform came, not load.
            std::string hint;
            // Only the first unregistered frame gets a hint, source before target; when both
            // frames exist the hint stays empty.
            for (std::string_view frame : {source, target}) {
                if (registry_->lookup(frame)) continue;
                hint = fmt::format("Frame '{}' is not registered in this tree, so no transform to it can arrive: "
                                   "register it (register_frame) before waiting for it, or check the spelling; "
                                   "TransformFrame.all_frames() lists the registered frames.",
                                   sys::escape_control_chars(frame));
                break;
            }
            return err(TavikError(TimeoutError{fmt::format("transform '{}' -> '{}'", source, target), timeout, timeout,
                                               std::move(hint)}));
        }
        // Without keep_waiting, the remaining time is one sleep. With it, each sleep is cut to
        // `step` and the last one ends at the deadline: with 50 ms left and a 20 ms slice, the
        // sleeps are 20, 20 and then 10 ms.
        const auto until = keep_waiting && deadline - start > step ? start + step : deadline;
        // The result is ignored: whether an update came or the time ran out, the loop retries the
        // lookup.
        notifier_->wait_until(seen, until);
        seen = notifier_->updates();
        if (auto r = tf(source, target)) return r;
        // Asked only after a failed retry, so a transform that has arrived is returned ahead of an
        // interrupt.
        if (keep_waiting && !keep_waiting()) return err(TavikError::internal("transform wait interrupted"));
    }
}

// --- Time and staleness ---

TResult<std::optional<uint64_t>> TransformFrame::time_since_last_update_now(std::string_view name) const {
    // A clock error is the only error returned; an unknown frame gives an empty value.
    const uint64_t now = TAVIK_TRY(timestamp_now());
    auto id = registry_->lookup(name);
    // Ids past the core's slot count are treated as unknown.
    if (!id || *id >= core_->slot_count()) return std::optional<uint64_t>();
    // Static frames count as just updated, with age 0.
    if (core_->kind(*id) == FrameKind::Static) return std::optional<uint64_t>(0);
    auto range = core_->time_range(*id);
    if (!range) return std::optional<uint64_t>();
    const uint64_t newest = range->second;
    // A buffer whose newest stamp is STATIC_TIMESTAMP is reported like a static frame.
    if (newest == STATIC_TIMESTAMP) return std::optional<uint64_t>(0);
    // The age saturates at 0 for a stamp in the future: with now 100 and newest 150 the result is
    // 0, not a wrapped value.
    return std::optional<uint64_t>(now > newest ? now - newest : 0);
}

TResult<bool> TransformFrame::is_stale_now(std::string_view name, uint64_t max_age_ns) const {
    const uint64_t now = TAVIK_TRY(timestamp_now());
    auto id = registry_->lookup(name);
    // An unknown frame, or one with no time range, counts as stale.
    if (!id || *id >= core_->slot_count()) return true;
    if (core_->kind(*id) == FrameKind::Static) return false;
    auto range = core_->time_range(*id);
    if (!range) return true;
    const uint64_t newest = range->second;
    if (newest == STATIC_TIMESTAMP) return false;
    // The test is strictly greater, so an age exactly equal to max_age_ns still counts as fresh.
    return (now > newest ? now - newest : 0) > max_age_ns;
}

}  // namespace tavik::tf

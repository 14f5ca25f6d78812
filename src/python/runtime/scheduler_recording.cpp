// Recording and replay of a Scheduler: whether it records or replays,
// stopping a recording, the recording sessions on disk, a scheduler that
// replays a whole recorded session, one recorded node replayed next to live
// ones, and the settings a replay runs with (start and stop tick, speed,
// overridden outputs).
//
// The methods that use the object's core scheduler hold its lock for their
// whole length, file work included; while a run holds the scheduler they
// answer at once. The three static methods use no scheduler.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "python/kit/kit.hpp"
#include "python/kit/path_arg.hpp"
#include "python/runtime/scheduler.hpp"

namespace tavik::py {
namespace {

constexpr const char* kNotAvailable = "Scheduler not available";

// The bytes of an override: a bytes object, or any sequence of ints 0 to 255
// (a str is refused).
bool arg_byte_values(PyObject* o, std::vector<std::uint8_t>* out, const char* param) {
    if (PyBytes_Check(o)) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        try {
            out->assign(first, first + PyBytes_GET_SIZE(o));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    if (to_vector(o, Kind::U8, *out)) return true;
    add_param_note(param);
    return false;
}

// Runs a replay setting step on the core scheduler; "Scheduler not
// available" while a run holds it. The caller holds the object's borrow.
template <class Step>
PyObject* replay_step(PyObject* self, Step&& step) {
    if (!change_core(self, kNotAvailable, [&](std::unique_ptr<Scheduler>& core) { step(*core); })) return nullptr;
    Py_RETURN_NONE;
}

// start_at_tick and stop_at_tick: the tick, then `step(core, tick)`.
template <class Step>
PyObject* tick_step(const ArgSpec& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Step&& step) {
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::uint64_t tick = 0;
    if (!arg(a[0], u64(), &tick, sig.names[0])) return nullptr;
    return replay_step(self, [&](Scheduler& core) { step(core, tick); });
}

// is_recording and is_replaying: `test(core)`, False while a run holds the
// scheduler.
PyObject* core_flag(const ArgSpec& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    bool (*test)(const Scheduler&)) {
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    std::optional<bool> on;
    if (!read_core(self, test, &on)) return nullptr;
    return bool_result(on.value_or(false));
}

const char* const kTickParam[] = {"tick"};

}  // namespace

PyObject* scheduler_is_recording(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.is_recording()");
    return core_flag(sig, self, args, nargs, kwnames, [](const Scheduler& c) { return c.record.recording_on(); });
}

PyObject* scheduler_is_replaying(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.is_replaying()");
    return core_flag(sig, self, args, nargs, kwnames, [](const Scheduler& c) { return c.record.replaying(); });
}

PyObject* scheduler_stop_recording(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.stop_recording()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::optional<TResult<std::vector<std::filesystem::path>>> saved;
    if (!change_core(self, "Cannot stop recording while scheduler is running",
                     [&](std::unique_ptr<Scheduler>& core) { saved.emplace(core->stop_recording()); }))
        return nullptr;
    if (!saved->ok()) return set_runtime_error(saved->error());
    std::vector<std::string> paths;
    for (const std::filesystem::path& p : saved->value()) paths.push_back(p.native());
    return str_list(paths);
}

PyObject* scheduler_list_recordings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.list_recordings()");
    if (!match_args(sig, args, nargs, kwnames, nullptr)) return nullptr;
    auto sessions = Scheduler::list_recordings();
    if (!sessions.ok()) return set_runtime_error(sessions.error());
    return str_list(sessions.value());
}

PyObject* scheduler_delete_recording(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"session_name"};
    static const ArgSpec sig("Scheduler.delete_recording()", names, 1);
    PyObject* a[1];
    std::string name;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_string(a[0], &name, names[0])) return nullptr;
    auto deleted = Scheduler::delete_recording(name);
    if (!deleted.ok()) return set_runtime_error(deleted.error());
    return bool_result(deleted.value());
}

PyObject* scheduler_replay_from(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"path"};
    static const ArgSpec sig("Scheduler.replay_from()", names, 1);
    PyObject* a[1];
    std::filesystem::path path;
    if (!match_args(sig, args, nargs, kwnames, a) || !arg_path(a[0], &path, names[0])) return nullptr;
    auto loaded = Scheduler::replay_from(path);
    if (!loaded.ok()) {
        raise_text(PyExc_RuntimeError, fmt::format("Failed to load replay: {}", loaded.error().to_string()));
        return nullptr;
    }
    // A replay runs at the default rate, whatever rate the recording had.
    return wrap_core(std::make_unique<Scheduler>(std::move(loaded).value()), 100.0);
}

PyObject* scheduler_add_replay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"path", "priority"};
    static const ArgSpec sig("Scheduler.add_replay()", names, 1);
    PyObject* a[2];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::filesystem::path path;
    std::uint32_t priority = 0;
    if (!arg_path(a[0], &path, "path") || (a[1] && !arg(a[1], u32(), &priority, "priority"))) return nullptr;
    std::optional<TResult<>> added;
    if (!change_core(self, "Cannot add replay while scheduler is running",
                     [&](std::unique_ptr<Scheduler>& core) { added.emplace(core->add_replay(path, priority)); }))
        return nullptr;
    if (!added->ok()) {
        raise_text(PyExc_RuntimeError, fmt::format("Failed to add replay: {}", added->error().to_string()));
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* scheduler_start_at_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.start_at_tick()", kTickParam, 1);
    return tick_step(sig, self, args, nargs, kwnames, [](Scheduler& core, std::uint64_t t) { core.start_at_tick(t); });
}

PyObject* scheduler_stop_at_tick(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const ArgSpec sig("Scheduler.stop_at_tick()", kTickParam, 1);
    return tick_step(sig, self, args, nargs, kwnames, [](Scheduler& core, std::uint64_t t) { core.stop_at_tick(t); });
}

PyObject* scheduler_set_replay_override(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"node_name", "output_name", "value"};
    static const ArgSpec sig("Scheduler.set_replay_override()", names, 3);
    PyObject* a[3];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    std::string node, output;
    std::vector<std::uint8_t> value;
    if (!arg_string(a[0], &node, names[0]) || !arg_string(a[1], &output, names[1]) ||
        !arg_byte_values(a[2], &value, names[2]))
        return nullptr;
    return replay_step(self, [&](Scheduler& core) { core.with_override(node, output, std::move(value)); });
}

PyObject* scheduler_set_replay_speed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"speed"};
    static const ArgSpec sig("Scheduler.set_replay_speed()", names, 1);
    PyObject* a[1];
    if (!match_args(sig, args, nargs, kwnames, a)) return nullptr;
    SharedBorrow borrow(self);
    if (!borrow) return nullptr;
    double speed = 0.0;
    if (!arg(a[0], f64(), &speed, names[0])) return nullptr;
    // Refused before the lock, so a run in progress still gets this text.
    if (!(std::isfinite(speed) && speed >= 0.01 && speed <= 100.0)) {
        arg_refused(names[0], "Replay speed must be between 0.01 and 100.0", PyExc_RuntimeError);
        return nullptr;
    }
    return replay_step(self, [&](Scheduler& core) {
        if (ReplayState* replay = core.record.replay()) replay->set_speed(speed);
    });
}

}  // namespace tavik::py

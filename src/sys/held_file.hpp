// Making a shared-memory file that is held from the moment it has its name.
//
// A clean (`tavik clean --shm`, the stale sweeps at a scheduler's start and
// end, an opener that finds a file nobody holds) removes a file no process
// holds a lock on. A file made under its own name and locked after would be
// one in between: a clean there removes it, and its maker goes on with a
// file that nobody else finds (a topic's pool filled with messages its
// receivers never see). So a file is made without a name (O_TMPFILE), held
// (locked), given a temporary name of its own beside its final one, prepared
// (sized) there, and only then given its final name by a rename that refuses
// a name taken already, as O_CREAT|O_EXCL does: under no name is a file ever
// unheld while its maker makes it, and no clean ever removes it. (Where the
// kernel or the file system makes no file without a name, or neither the
// capability nor a /proc of the process's own lets one be named, it is made
// under its temporary name and held there after, checked to be still the
// file at that name: a clean that removed it in between is seen, and another
// is made.) The temporary name lets others see a making under way and the
// room it holds (made_by_another). A temporary file a killed maker left is
// unheld, and goes with the next clean, or the sweep of stale files at a
// run's start or end.
//
// The steps have a hook for tests alone (they run a clean at each step, in
// the same process: a lock shows on another description as on another
// process's); unset, a step costs one relaxed load.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sys/fd.hpp"
#include "sys/sys_error.hpp"

namespace tavik::sys {

enum class HoldKind : uint8_t { Shared, Exclusive };

// Makes the file `path` (mode `mode`) held as `kind` (flock on the returned
// descriptor) before it is named, running `prepare` on it held and unnamed.
// Errors: EEXIST when `path` exists already (nothing made); ENOENT when its
// directory is not there; `prepare`'s error as is; EAGAIN when its
// temporary files were removed by others too often; else the OS error as is
// (open_shm_file's refusals included).
[[nodiscard]] SysResult<Fd> make_held_file(const std::filesystem::path& path, mode_t mode, HoldKind kind,
                                           const std::function<SysResult<void>(int fd)>& prepare = {});

// What made_by_another found.
enum class OtherMaker : uint8_t {
    None,       // no other maker: the failure stands as it is
    LookAgain,  // a file has the name now, or the room is back
    HeldRoom,   // a maker beside it held its file, and the room, all the wait
};

// What a maker does whose preparing of `path` (reserving `needed` bytes)
// failed with the OS error `code`. A maker looks for the file first and
// makes one only where none is; makers that found none make one each, and
// in a file system with room for one of them the others' preparing fails for
// want of room (ENOSPC, or ENOMEM where a memory limit bounds the file
// system). LookAgain when the caller should look for the file again (and
// make one again where there still is none): a file has the name now, or the
// room is there again (a maker that took it gave its file up). Waits for
// that while another maker holds a file beside it under a temporary name,
// up to 2 s: HeldRoom when one still held one then (one stopped in its
// making holds its room for as long as it is stopped: the caller reports its
// failure with maker_held_room's words). None for any other failure, and
// when the room is short with no maker under way.
[[nodiscard]] OtherMaker made_by_another(const std::filesystem::path& path, int code, uint64_t needed);

// What a maker's failure to prepare `path` ends with where made_by_another
// answered HeldRoom: the wait it passed, and what held the room.
std::string maker_held_room(const std::filesystem::path& path);

// A temporary name beside `path` that no other file has had (random,
// hidden); a file left under one is unheld, and goes with the next clean.
std::filesystem::path temporary_name_beside(const std::filesystem::path& path);
// Gives the file at `from` the name `to`, unless a file (or link) has that
// name: a rename that refuses to replace, or, where the kernel or the file
// system has no such rename, a hard link and the removal of `from`. 0, or
// the OS error (EEXIST: `to` is taken, and nothing was changed).
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// Whether `file_name` is such a temporary name (".tavik-making-" and 16 hex
// digits). A file under one is unheld only when its maker was killed (or,
// made under its name, in the moment between its making and its maker's
// hold, which then sees it gone and makes another): the stale sweeps remove
// it whatever its age.
bool is_temporary_name(std::string_view file_name) noexcept;

// The steps a test may stop at.
enum class MakingStep : uint8_t {
    Created,       // the file is made, not held yet (and without a name where it can be)
    Held,          // held and prepared, not named yet
    MetaSetAside,  // a clean set aside a topic's meta file and has not judged it yet
    SessionJudged,  // a sweep found nothing held in a dead session's namespace, and removes it next
    RoomShort,     // a maker short of room found no file named and the room still short (made_by_another)
};
using MakingStepHook = void (*)(MakingStep step, const std::filesystem::path& at) noexcept;

// Set by tests only.
extern std::atomic<MakingStepHook> making_step_hook;

inline void making_point(MakingStep step, const std::filesystem::path& at) noexcept {
    if (MakingStepHook hook = making_step_hook.load(std::memory_order_relaxed)) hook(step, at);
}

}  // namespace tavik::sys

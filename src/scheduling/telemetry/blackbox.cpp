#include "scheduling/telemetry/blackbox.hpp"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "core/unix_time.hpp"
#include "sys/open_file.hpp"
#include "sys/shm_dirs.hpp"

namespace tavik {
namespace {

constexpr uint64_t kRecordBytes = 200;
constexpr sys::OpenRules kBlackBoxFile{"Black box file"};

uint64_t ring_records_for(uint64_t size_mb) {
    constexpr uint64_t kMiB = 1'048'576;
    const uint64_t bytes =
        size_mb > std::numeric_limits<uint64_t>::max() / kMiB ? std::numeric_limits<uint64_t>::max() : size_mb * kMiB;
    return bytes / kRecordBytes;
}

// Writes `json` (indented by two per level) with every line indented by
// `prefix` more, as an element nested two levels down.
sys::SysResult<void> write_nested(BufferedFile& out, std::string_view json, std::string_view prefix) {
    size_t start = 0;
    while (start <= json.size()) {
        const auto lf = json.find('\n', start);
        const auto line = json.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (start != 0) TAVIK_TRY_VOID(out.write("\n"));
        TAVIK_TRY_VOID(out.write(prefix));
        TAVIK_TRY_VOID(out.write(line));
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return {};
}

}  // namespace

// The ring is a std::deque, which grows block by block as records arrive, so
// nothing is reserved up front.
BlackBox::BlackBox(uint64_t size_mb) : max_records_(std::max<uint64_t>(1000, ring_records_for(size_mb))) {}

BlackBox BlackBox::with_path(const std::filesystem::path& dir) && {
    (void)sys::mkdir_all(dir, 0777);
    sys::harden_existing_dir(dir);
    wal_path_ = dir / "blackbox.wal";
    open_log();
    dump_path_ = dir / "blackbox.json";
    return std::move(*this);
}

namespace {
// The log at `path`, opened to append to; nothing when it cannot be. A link,
// FIFO or device put at either name is refused, never followed or waited on.
std::optional<sys::Fd> open_wal(const std::filesystem::path& path) {
    auto fd = sys::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, kBlackBoxFile, 0600);
    if (!fd.ok()) return std::nullopt;
    sys::harden_shm_file(fd->get());
    return std::move(fd->fd);
}
}  // namespace

void BlackBox::open_log() {
    log_.reset();
    if (auto fd = open_wal(*wal_path_)) log_.emplace(std::move(*fd));
}

void BlackBox::reopen_inherited_log() {
    if (!log_ || log_->open_here()) return;
    if (!log_->lost()) {
        open_log();
        return;
    }
    // The program closed the log's number: the log is opened again by its
    // path, and what was buffered for it goes there.
    if (auto fd = open_wal(*wal_path_)) {
        log_->reopen(std::move(*fd));
    } else {
        log_.reset();
    }
}

void BlackBox::record(BlackBoxEvent event) {
    BlackBoxRecord rec{unix_time_us(), tick_, std::move(event)};
    reopen_inherited_log();
    if (log_) {
        std::string line = black_box_record_json(rec);
        line.push_back('\n');
        (void)log_->write(line);
        if (++since_flush_ >= kFlushInterval) flush();
    }
    if (ring_.size() >= max_records_) {
        ring_.pop_front();
        ++lost_records_;
    }
    ring_.push_back(std::move(rec));
}

bool BlackBox::flush() {
    reopen_inherited_log();
    bool written = log_ && log_->flush().ok();
    // A write-out that finds the log's number taken by the program keeps the
    // bytes: they go to the log opened again.
    if (!written && log_ && log_->lost()) {
        reopen_inherited_log();
        written = log_ && log_->flush().ok();
    }
    since_flush_ = 0;
    return written && !log_->dropped();
}

sys::SysResult<void> BlackBox::save() const {
    if (!dump_path_) return {};
    auto fd = sys::open_regular_file(*dump_path_, O_WRONLY | O_CREAT | O_TRUNC, kBlackBoxFile, 0666);
    if (!fd.ok()) return err(std::move(fd).error());
    BufferedFile out(std::move(fd->fd));
    TAVIK_TRY_VOID(out.write("{\n  \"lost_records\": " + std::to_string(lost_records_) + ",\n  \"events\": ["));
    bool first = true;
    for (const auto& rec : ring_) {
        TAVIK_TRY_VOID(out.write(first ? "\n" : ",\n"));
        first = false;
        TAVIK_TRY_VOID(write_nested(out, black_box_record_json(rec, 2), "    "));
    }
    TAVIK_TRY_VOID(out.write(first ? "]\n}" : "\n  ]\n}"));
    return out.flush();
}

}  // namespace tavik

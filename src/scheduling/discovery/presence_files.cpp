/*
 * Adapts NodePresence to the runtime's error type: writing builds a fresh record for the calling
 * process and writes it, removal deletes only a file this process wrote, and OS errors become Io
 * errors.
 */
#include "scheduling/discovery/presence_files.hpp"

#include "scheduling/discovery/node_presence.hpp"

namespace tavik {

TavikError io_error(const sys::SysError& e) { return TavikError(TavikError::Io{e.to_string(), e.code()}); }

TResult<> write_presence_file(const PresenceRequest& request) {
    auto presence = NodePresence::create(request.name, request.scheduler, request.publishers, request.subscribers,
                                         request.priority, request.rate_hz);
    // A refused name returns here, before any file is touched.
    if (!presence.ok()) return err(std::move(presence).error());
    if (auto written = presence->write(); !written.ok()) return err(io_error(written.error()));
    return {};
}

TResult<> remove_presence_file(std::string_view node_name) {
    if (auto removed = NodePresence::remove_if_written_here(node_name); !removed.ok())
        return err(io_error(removed.error()));
    return {};
}

}  // namespace tavik

#include "scheduling/presence_files.hpp"

#include "scheduling/node_name.hpp"

namespace tavik {

// Names are checked as the files will need them; the files themselves are
// not written by this build yet.
TResult<> write_presence_file(const PresenceRequest& request) {
    if (validate_node_name(request.name)) {
        return err(TavikError(ValidationError::InvalidFormat{
            "node_name", "1-255 chars, alphanumeric + underscore/hyphen/dot (a-z A-Z 0-9 _ - .)", request.name}));
    }
    return {};
}

TResult<> remove_presence_file(std::string_view) { return {}; }

}  // namespace tavik

#include "scheduling/recording_session.hpp"

namespace tavik {

// Recording is not part of this build yet: no session is started.
std::shared_ptr<RecordingSession> RecordingSession::start(const RecordingRequest&) { return nullptr; }

}  // namespace tavik

#pragma once

#include <optional>
#include <string>
#include <string_view>

// Shell session recordings for the dashboard, behind its login: `GET /api/session?log=<the
// event's session_log>` gives the asciicast, `GET /replay?log=...` a page that plays it with
// the bundled asciinema player. Only a plain file name in the application directory's
// `sessions/` folder is ever read; the request's text is never joined into a path as it is.
namespace vantrel::dashboard {

inline constexpr std::string_view SESSION_API_PATH = "/api/session";
inline constexpr std::string_view REPLAY_PATH = "/replay";

// The recording the target's `log` names; nullopt for a bad or unknown name, a link, or a
// file that cannot be read.
std::optional<std::string> session_recording(std::string_view target);

// The replay page, embedded from replay.html with the player at build time.
std::string_view replay_page();

} // namespace vantrel::dashboard

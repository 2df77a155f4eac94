#pragma once

#include <atomic>
#include <filesystem>

namespace vantrel {

// Makes the certificate pair when either file is missing, then serves the dashboard on
// 0.0.0.0:port (TLS 1.2+ when both files exist, plain HTTP otherwise). Runs on the
// calling thread until `stop` becomes true or the server cannot start (then returns).
void start_secure_web_server(int port, const std::atomic<bool>* stop = nullptr);

} // namespace vantrel

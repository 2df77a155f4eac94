#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantrel::test {

// One request as the server read it.
struct RecordedRequest {
    std::string method;
    std::string target; // path and query, as sent
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order, as sent
    std::string body;
    std::string head; // request line and header lines, byte for byte, up to the blank line

    // First header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// A scripted answer. By default: the status line, the given headers, Content-Length,
// "Connection: close", then the body; the connection closes after it.
struct ScriptedReply {
    int status = 200;
    std::string reason; // empty: a standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0}; // pause before the first byte of the answer
    bool hang = false;                  // never answer; the connection stays open until the server stops
    bool close_without_answer = false;  // close the connection as soon as the request is read
    // When not empty, the body is sent as these pieces with `part_interval` between them
    // (Content-Length still gives their total); `body` is then ignored.
    std::vector<std::string> body_parts;
    std::chrono::milliseconds part_interval{0};
    std::optional<std::string> raw; // these exact bytes instead of a built answer

    static ScriptedReply json(std::string body, int status = 200);
    static ScriptedReply redirect(const std::string& location, int status = 302);
};

// A test CA and a server certificate for 127.0.0.1, localhost and `dns_names` signed by it
// (EC P-256, valid from an hour ago for a day). ca_file holds the CA's PEM, for SSL_CERT_FILE.
struct TestCertificates {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
    std::filesystem::path ca_file;
};
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names = {});

// A small HTTP/1.1 server on 127.0.0.1 (a free port), plain or TLS, one thread per
// connection, one request per connection. Records every request it reads and answers
// it with the handler's scripted reply (200 with an empty body when there is none).
class LoopbackHttpServer {
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

    explicit LoopbackHttpServer(Handler handler = {}, const TestCertificates* tls = nullptr);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return bound_port; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"; no trailing slash.
    std::string base_url() const;
    void set_handler(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests were read; false after `timeout`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted so far (answered or not).
    std::size_t connection_count() const;

    // Stops accepting, ends hanging answers, closes open connections and joins.
    void stop();

private:
    void accept_loop();
    void serve(long long fd); // an os::SocketHandle
    bool pause(std::chrono::milliseconds duration); // false when stopping

    Handler handler;
    std::shared_ptr<void> tls_ctx; // SSL_CTX when serving TLS
    long long listen_fd = -1; // an os::SocketHandle
    int bound_port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<RecordedRequest> recorded;
    std::size_t connections = 0;
    std::vector<long long> open_fds;
    std::vector<std::thread> workers;
    std::thread acceptor;
};

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    std::optional<std::string> old;
};

} // namespace vantrel::test

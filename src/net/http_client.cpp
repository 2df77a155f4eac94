/*
 * Performs one HTTP or HTTPS request with libcurl, driving it through a multi handle so the
 * calling thread wakes every 50 ms to check cancellation and a limit on waiting for data.
 * http_request configures an easy handle and points the body, header and progress callbacks at a
 * Transfer. The Transfer holds the request, the response being filled and the time of the last
 * activity, which every callback refreshes. After the loop, the handle's outcome is turned into
 * either response.ok or a single error string, and on failure the body and headers are emptied.
 */
#include "net/http_client.h"

#include "platform/platform.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vantrel::net {

namespace {

// Called for each socket libcurl creates, so no socket can be inherited by a child process.
int keep_socket_from_children(void*, curl_socket_t socket, curlsocktype) {
    vantrel::platform::keep_from_children(static_cast<vantrel::platform::NativeSocket>(socket));
    return CURL_SOCKOPT_OK;
}

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop wakes to check the wait-for-data limit and cancellation.
constexpr int POLL_INTERVAL_MS = 50;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds the state shared by the callbacks and the loop. last_dlnow and last_ulnow detect real
// progress. The two flags are read after the loop to choose the outcome.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    SteadyClock::time_point last_activity = SteadyClock::now();
    curl_off_t last_dlnow = 0;
    curl_off_t last_ulnow = 0;
    bool body_too_large = false;
    bool stopped_after_status = false;
};

void touch(Transfer& t) {
    t.last_activity = SteadyClock::now();
}

// Returning fewer bytes than n makes libcurl abort. For example, with max_body 1000, 900 bytes
// kept and a 200-byte chunk, 1100 > 1000 ends the transfer. When the body is not wanted its data
// is accepted and discarded.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    touch(t);
    if (!t.request->read_body)
        return n;
    if (t.response->body.size() + n > t.request->max_body) {
        t.body_too_large = true;
        return 0; // ends the transfer with a write error
    }
    t.response->body.append(data, n);
    return n;
}

// Compares case-insensitively, byte by byte.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Spaces and tabs are trimmed from the front, and CR and LF from the back as well, since header
// lines arrive with their line ending.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A bound on what is kept of the header lines, so a hostile server cannot grow them.
constexpr size_t MAX_KEPT_HEADERS = 200;

// Returning 0 aborts the transfer. Without read_body, this happens at the first header line, which
// is the status line, and the outcome code later treats it as success when a status is known.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    touch(t);
    if (!t.request->read_body) {
        // The status line is in; the answer itself is of no interest.
        t.stopped_after_status = true;
        return 0;
    }
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
        t.response->headers.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0 &&
                                                    t.response->headers.size() < MAX_KEPT_HEADERS) {
        t.response->headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_blanks(line.substr(colon + 1))));
    }
    return n;
}

// libcurl calls this even while nothing moves. Activity is touched only when a counter changes, so
// an idle transfer still runs into the wait-for-data limit.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(user);
    if (dlnow != t.last_dlnow || ulnow != t.last_ulnow) {
        t.last_dlnow = dlnow;
        t.last_ulnow = ulnow;
        touch(t);
    }
    return 0;
}

// Case-insensitive, so a caller's "accept" suppresses curl's default "Accept" header.
bool has_header(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (iequals(key, name))
            return true;
    }
    return false;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

// Returns the value of the first header whose name matches case-insensitively.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

// Bytes outside the unreserved set and outside keep become %XX in upper-case hex: a space becomes
// %20, and each byte of a multi-byte character is encoded separately.
std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The c < 0x80 test stops a locale from counting high bytes as letters.
        const bool unreserved = std::isalnum(c) && c < 0x80;
        if (unreserved || c == '-' || c == '.' || c == '_' || c == '~' ||
            keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

HttpResponse http_request(const HttpRequest& request) {
    global_init_once();
    HttpResponse response;
    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;

    // The deleters free both handles on every return. multi is declared last, so it is destroyed
    // first.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        response.error = "cannot initialise libcurl";
        return response;
    }
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals, which matters when requests run on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl opens its sockets inheritable; a child started meanwhile (nft) or a
    // relaunched copy must not get them.
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &keep_socket_from_children);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Any scheme other than http and https is refused.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An exchange begun over HTTPS stays on HTTPS through every redirect: one to plain HTTP
    // would hand a verified download (an update) to anyone on the path.
    const bool begun_secure = request.url.size() >= 8 && std::equal(request.url.begin(), request.url.begin() + 8,
                                                                     "https://", [](char a, char b) {
                                                                         return std::tolower(static_cast<unsigned char>(a)) == b;
                                                                     });
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, begun_secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // A total timeout of zero or less leaves the transfer without an overall limit.
    if (request.total_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
    // One connection per call: nothing is shared between threads or calls.
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        // The variable names the trusted roots, and only those.
        curl_easy_setopt(h, CURLOPT_CAINFO, ca);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        // The system's trusted roots. On Windows, OpenSSL knows no store of its own:
        // libcurl reads the system's root store instead. Elsewhere libcurl ignores this
        // and OpenSSL's default locations hold the roots.
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Progress reporting must be on for on_progress to be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    // HEAD is sent as a request without a body. Any other method sends the body when it is POST or
    // the body is non-empty, and a method other than POST is named as a custom verb, as with PUT.
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST" || !request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            // libcurl does not copy POSTFIELDS, and request.body outlives the transfer because the
            // request outlives this call.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Exactly the caller's headers: curl's own defaults are switched off by naming them
    // with no value; a caller's header with an empty value is sent as such ("Name;").
    curl_slist* list = nullptr;
    // If an append fails, the list stays as it was and that line is left out.
    auto add = [&list](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str()))
            list = grown;
    };
    for (const auto& [name, value] : request.headers)
        add(value.empty() ? name + ";" : name + ": " + value);
    // "Name:" with nothing after the colon removes curl's own header of that name.
    for (const char* name : {"Accept", "Expect", "Content-Type"}) {
        if (!has_header(request, name))
            add(std::string(name) + ":");
    }
    // header_list frees the list only after the transfer, because it lives until the function
    // returns.
    std::unique_ptr<curl_slist, SlistDeleter> header_list(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    curl_slist* resolve_list = nullptr;
    for (const auto& entry : request.resolve) {
        if (curl_slist* grown = curl_slist_append(resolve_list, entry.c_str()))
            resolve_list = grown;
    }
    std::unique_ptr<curl_slist, SlistDeleter> resolve_holder(resolve_list);
    if (resolve_list)
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list);

    // From here on the transfer runs through the multi handle, which this loop drives.
    curl_multi_add_handle(multi.get(), h);
    curl_off_t seen_connect = 0;
    transfer.last_activity = SteadyClock::now();
    std::string loop_error;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            loop_error = "libcurl multi interface failed";
            break;
        }
        // No running transfers means the request is done, whether it succeeded or failed.
        if (running == 0)
            break;
        if (request.cancelled && request.cancelled()) {
            loop_error = "cancelled";
            break;
        }
        // The wait-for-data clock starts once the connection stands (the connect limit
        // covers the time before), and again after each redirect's new connection.
        curl_off_t connect_us = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
        // A new connection changes the connect time, as after a redirect. That restarts the
        // wait-for-data clock.
        if (connect_us != seen_connect) {
            seen_connect = connect_us;
            touch(transfer);
        }
        // The clock is checked only once a connection exists. With a read_timeout of 30000 ms, 30
        // seconds without activity ends the loop.
        if (connect_us != 0 && SteadyClock::now() - transfer.last_activity > request.read_timeout) {
            loop_error = "no data for " + std::to_string(request.read_timeout.count()) + " ms";
            break;
        }
        // The poll returns early on socket activity and otherwise after 50 ms.
        curl_multi_poll(multi.get(), nullptr, 0, POLL_INTERVAL_MS, nullptr);
    }

    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    // All queued messages are drained, and only the one for this handle sets the result.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
            code = msg->data.result;
            finished = true;
        }
    }
    // The status of the last response received, or 0 when none arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (char* url = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
        response.effective_url = url;
    curl_multi_remove_handle(multi.get(), h);

    // The outcome is chosen in this order: loop error, unfinished, stopped after the status, body
    // too large, libcurl error, then success. The abort from on_header ends with a write error, so
    // it must be tested before code.
    if (!loop_error.empty()) {
        response.error = loop_error;
    } else if (!finished) {
        response.error = "transfer did not finish";
    } else if (transfer.stopped_after_status && response.status != 0) {
        response.ok = true;
    } else if (transfer.body_too_large) {
        response.error = "answer body larger than " + std::to_string(request.max_body) + " bytes";
    } else if (code != CURLE_OK) {
        // The detailed error buffer is preferred, and the generic text for the code is used when
        // the buffer is empty.
        response.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    } else {
        response.ok = true;
    }
    // A failed response carries no partial body or headers.
    if (!response.ok) {
        response.body.clear();
        response.headers.clear();
    }
    return response;
}

} // namespace vantrel::net

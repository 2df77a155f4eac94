/*
 * Serves HTTP/1.1 decoys over a Beast request parser. HttpConversation::feed buffers bytes, runs
 * one parser per request and sends 100 Continue when asked. It hands each complete request to
 * answer, which records it, reads Host for error-page footers and asks the subclass's route for a
 * Reply that render turns into bytes. WebConversation serves a sign-in page on common admin paths
 * and records form and Basic credentials, always refusing them; ElasticsearchConversation answers
 * a search node's root document, empty searches and JSON errors with its own header set. A parse
 * failure, or MAX_ATTEMPTS recorded credentials, closes the connection.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/elasticsearch.h"
#include "decoys/protocols/protocols.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

// HTTP/1.1 decoys on Beast's request parser: an Apache that shows a login page on "/" and
// the usual admin paths and takes form posts and Basic credentials, and an Elasticsearch
// node that answers its banner and empty searches in its own headers and JSON. Keep-alive, pipelining, HEAD and the
// request's own version are honoured; a request Beast cannot parse gets a 400 and the end.
namespace vantrel::decoys {
namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// Beast rejects a header block over 8 KiB or a body over 16 KiB; a body overrun is answered 413,
// any other parse error 400.
constexpr std::size_t HEADER_LIMIT = 8 * 1024;
constexpr std::size_t BODY_LIMIT = 16 * 1024;
// Default Server header value; WebConversation replaces it with the persona's.
constexpr std::string_view SERVER = "Apache/2.4.41 (Ubuntu)";

// The doctype of Apache's error documents: HTML 2.0 for years, HTML 4.01 Strict from 2.4.66
// on (the Server header's version tells which).
std::string_view apache_doctype(std::string_view server) {
    // Reads the digits after the 2.4 prefix as the patch number: patch 41 gives the old doctype
    // and patch 66 or later the new one, and a string without the prefix gets the old one.
    constexpr std::string_view OLD = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">";
    constexpr std::string_view NEW =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">";
    constexpr std::string_view PREFIX = "Apache/2.4.";
    if (!server.starts_with(PREFIX))
        return OLD;
    int patch = 0;
    for (std::size_t i = PREFIX.size(); i < server.size() && server[i] >= '0' && server[i] <= '9'; ++i)
        patch = patch * 10 + (server[i] - '0');
    return patch >= 66 ? NEW : OLD;
}

// "Tue, 15 Dec 2026 11:08:43 GMT" for the current moment.
std::string http_date() {
    using namespace std::chrono;
    // Seconds are floored so hh_mm_ss has no fraction, and the day boundary splits the date from
    // the time of day in UTC, which system_clock counts in.
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day ymd{day};
    const weekday wd{day};
    const hh_mm_ss hms{now - day};
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    // c_encoding counts Sunday as 0, matching DAYS; months are 1-based, hence the - 1. The
    // 29-character result fits the 40-byte buffer.
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", DAYS[wd.c_encoding()],
                  static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<long>(hms.hours().count()),
                  static_cast<long>(hms.minutes().count()), static_cast<long>(hms.seconds().count()));
    return text;
}

// '+' becomes a space and %XX with two hex digits becomes that byte. A '%' without two hex digits
// after it is copied as is, so "a%2" stays "a%2" while "x%21" becomes "x!".
std::string url_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// One response before rendering; close forces Connection: close and ends the conversation even
// when the client asked for keep-alive.
struct Reply {
    Reply(int status, std::string reason, std::string content_type = "text/html; charset=UTF-8", std::string body = {},
          std::string extra_headers = {})
        : status(status), reason(std::move(reason)), content_type(std::move(content_type)), body(std::move(body)),
          extra_headers(std::move(extra_headers)) {}
    int status;
    std::string reason;
    std::string content_type;
    std::string body;
    std::string extra_headers; // whole lines, each ending in CR LF
    bool close = false;
};

// Bridges Beast's string_view type to std::string_view without copying the characters.
std::string_view view(boost::beast::string_view text) {
    return {text.data(), text.size()};
}

class HttpConversation : public Conversation {
public:
    std::string start() override { return {}; }

    // pending keeps bytes the parser has not consumed, and a fresh parser is made for each
    // request, so pipelined requests in one read are answered in turn.
    std::string feed(std::string_view in) override {
        std::string out;
        if (done)
            return out;
        pending.append(in.data(), in.size());
        while (!done) {
            if (!parser)
                new_parser();
            boost::system::error_code ec;
            const std::size_t used = parser->put(boost::asio::buffer(pending.data(), pending.size()), ec);
            pending.erase(0, used);
            // Sent at most once per request, as soon as the headers are parsed and the body is
            // still due, so the client goes on to send it.
            if ((!ec || ec == http::error::need_more) && parser->is_header_done() && !parser->is_done() && !continued &&
                iequals(view(parser->get()[http::field::expect]), "100-continue")) {
                continued = true;
                out += "HTTP/1.1 100 Continue\r\n\r\n";
            }
            // need_more means the buffered bytes end mid-request, so wait for the next feed.
            if (ec == http::error::need_more)
                break;
            // Any other error ends the connection after one error page; only the body-limit error
            // gets 413.
            if (ec) {
                const bool too_large = ec == http::error::body_limit;
                record.transcript.add(too_large ? "[request body too large]" : "[malformed request]");
                Reply reply{too_large ? 413 : 400, too_large ? "Request Entity Too Large" : "Bad Request",
                            error_content_type()};
                reply.body = error_page(reply.status, reply.reason,
                                        too_large ? "Your browser sent a request that this server could not "
                                                    "understand."
                                                  : "Your browser sent a request that this server could not "
                                                    "understand.<br />\n");
                reply.close = true;
                out += render(reply, 11, false);
                done = true;
                break;
            }
            // With eager parsing, put may stop after the header or part of the body; loop while it
            // still consumes bytes, and stop when it consumed none.
            if (!parser->is_done()) {
                if (used == 0)
                    break;
                continue;
            }
            // Releasing and resetting the parser makes the next pass start a new one for a
            // pipelined request.
            Request request = parser->release();
            parser.reset();
            out += answer(request);
        }
        return out;
    }

    bool finished() const override { return done; }

protected:
    virtual Reply route(const Request& request, std::string_view path) = 0;
    std::string server{SERVER};
    // Where the page footer says the server is: the request's Host (its port, else the port
    // we listen on), or without one the machine's own name.
    std::string host_name;
    int listen_port = 80;
    std::string footer_host, footer_port;
    virtual std::string server_headers() const {
        return "Date: " + http_date() + "\r\nServer: " + server + "\r\n";
    }
    virtual std::string error_content_type() const { return "text/html; charset=iso-8859-1"; }
    // The header lines after the status line, blank line included.
    virtual std::string headers(const Reply& reply, bool keep_alive) const {
        // Date and Server lead, then the reply's own lines, length, connection and type. Date is
        // regenerated for each response.
        std::string out = server_headers();
        out += reply.extra_headers;
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (keep_alive)
            out += "Keep-Alive: timeout=5, max=100\r\nConnection: Keep-Alive\r\n";
        else
            out += "Connection: close\r\n";
        return out + "Content-Type: " + reply.content_type + "\r\n\r\n";
    }
    // Apache's own error document, byte for byte, with Debian's and Ubuntu's ServerSignature On.
    virtual std::string error_page(int status, std::string_view reason, std::string_view text) const {
        // The footer prefers the Host header's name and port, and each part falls back separately
        // to host_name or listen_port.
        const std::string host = footer_host.empty() ? host_name : footer_host;
        const std::string port = footer_port.empty() ? std::to_string(listen_port) : footer_port;
        return std::string(apache_doctype(server)) + "\n<html><head>\n<title>" + std::to_string(status) + " " +
               std::string(reason) + "</title>\n</head><body>\n<h1>" + std::string(reason) + "</h1>\n<p>" +
               std::string(text) + "</p>\n<hr>\n<address>" + server + " Server at " + host + " Port " + port +
               "</address>\n</body></html>\n";
    }

    int attempts = 0;

private:
    // Apache takes the name and port of the footer from the Host header, the name escaped
    // for HTML.
    void take_footer_host(std::string_view host) {
        // Cleared first, so a later request without Host does not reuse the previous request's
        // footer.
        footer_host.clear();
        footer_port.clear();
        if (host.empty())
            return;
        std::string_view name = host;
        // The last colon counts as a port separator only when no ']' follows it, so "[::1]" keeps
        // its colons while "[::1]:8443" gives port 8443. A non-numeric port, or one over 5 digits,
        // is dropped, but the name is still cut at the colon.
        if (const auto colon = host.rfind(':');
            colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
            const std::string_view digits = host.substr(colon + 1);
            if (!digits.empty() && digits.size() <= 5 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                footer_port = std::string(digits);
            name = host.substr(0, colon);
        }
        // At most 255 bytes of the name are used; HTML specials are escaped and control bytes
        // become '?'.
        for (const char c : name.substr(0, 255)) {
            switch (c) {
            case '<':
                footer_host += "&lt;";
                break;
            case '>':
                footer_host += "&gt;";
                break;
            case '&':
                footer_host += "&amp;";
                break;
            case '"':
                footer_host += "&quot;";
                break;
            default:
                footer_host += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
            }
        }
    }

    void new_parser() {
        parser.emplace();
        // Limits and eager mode must be set before any input; continued tracks 100 Continue for
        // this request only.
        parser->header_limit(HEADER_LIMIT);
        parser->body_limit(BODY_LIMIT);
        parser->eager(true);
        continued = false;
    }

    std::string answer(const Request& request) {
        const std::string method(request.method_string());
        const std::string target(request.target());
        const std::string host(request[http::field::host]);
        const std::string agent(request[http::field::user_agent]);
        // The transcript line is the method, the target and up to 256 bytes of the body.
        std::string line = method + " " + target;
        if (!request.body().empty())
            line += " " + request.body().substr(0, 256);
        record.transcript.add(clean_text(line));
        // Only the first request of a connection fills extra["request"], and the first non-empty
        // User-Agent becomes the client.
        if (!record.extra.contains("request")) {
            record.extra["request"] = {{"method", clean_text(method)},
                                       {"target", clean_text(target)},
                                       {"host", clean_text(host)},
                                       {"user_agent", clean_text(agent)}};
        }
        if (record.client.empty() && !agent.empty())
            record.client = clean_text(agent);
        take_footer_host(host);

        // The query string is cut off before routing, so "/login?next=/" routes as "/login".
        std::string_view path = target;
        if (const auto query = path.find('?'); query != std::string_view::npos)
            path = path.substr(0, query);
        Reply reply = route(request, path);
        // Checked after route, so the reply to the request that reaches the limit is still sent,
        // with Connection: close.
        if (attempts >= MAX_ATTEMPTS)
            reply.close = true;
        const bool keep_alive = request.keep_alive() && !reply.close;
        if (!keep_alive)
            done = true;
        // HEAD gets the same headers as GET, including the body's length, but no body.
        return render(reply, request.version(), request.method() == http::verb::head, keep_alive);
    }

    std::string render(const Reply& reply, unsigned version, bool head, bool keep_alive = false) const {
        // Any version other than 1.0 is answered as 1.1.
        std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(reply.status) + " " + reply.reason + "\r\n";
        out += headers(reply, keep_alive);
        if (!head)
            out += reply.body;
        return out;
    }

    std::string pending;
    std::optional<http::request_parser<http::string_body>> parser;
    bool continued = false;
    bool done = false;
};

// The login decoy on the web ports.
class WebConversation final : public HttpConversation {
public:
    WebConversation(const Persona& persona, int port) {
        record.protocol = "http";
        server = persona.http_server;
        host_name = persona.host();
        listen_port = port;
    }

protected:
    // Order matters: a Basic header is recorded and refused before anything else, and form posts
    // are taken on every path. Then come the Basic-protected paths, the method checks and finally
    // the login page or 404.
    Reply route(const Request& request, std::string_view path) override {
        const std::string_view authorization = view(request[http::field::authorization]);
        // size() > 6 requires something after "Basic ".
        if (authorization.size() > 6 && iequals(authorization.substr(0, 6), "Basic ")) {
            // A value that does not decode is recorded raw; without a colon the whole credential
            // is the user and the password is empty.
            std::string credential = base64_decode(authorization.substr(6)).value_or(std::string(authorization.substr(6)));
            const auto colon = credential.find(':');
            add_login(record, credential.substr(0, colon),
                      colon == std::string::npos ? std::string() : credential.substr(colon + 1));
            ++attempts;
            return unauthorized();
        }
        const bool login_page = is_login_path(path);
        if (request.method() == http::verb::post)
            take_form(request.body());
        if (is_basic_path(path))
            return unauthorized();
        switch (request.method()) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::post:
            break;
        case http::verb::options:
            // OPTIONS returns the Allow list with an empty body; methods not listed in the switch
            // get 405 with the same list.
            return {200, "OK", "text/html; charset=UTF-8", {}, "Allow: GET,POST,OPTIONS,HEAD\r\n"};
        default:
            return {405, "Method Not Allowed", "text/html; charset=UTF-8",
                    error_page(405, "Method Not Allowed", "The requested method is not allowed for this URL."),
                    "Allow: GET,POST,OPTIONS,HEAD\r\n"};
        }
        if (!login_page)
            return {404, "Not Found", "text/html; charset=iso-8859-1",
                    error_page(404, "Not Found", "The requested URL was not found on this server.")};
        // A POST to a login path gets the page with the failure message.
        return {200, "OK", "text/html; charset=UTF-8", login_html(request.method() == http::verb::post),
                "Cache-Control: no-store, no-cache, must-revalidate\r\n"};
    }

private:
    // Exact match only, so "/login/" is not a login path, though "/admin/" is listed.
    static bool is_login_path(std::string_view path) {
        static constexpr std::string_view PATHS[] = {
            "/", "/index.html", "/index.php", "/login", "/login.php", "/login.html", "/signin", "/auth/login",
            "/user/login", "/admin", "/admin/", "/admin/login", "/admin/login.php", "/admin/index.php",
            "/administrator", "/administrator/", "/administrator/index.php", "/wp-login.php", "/wp-admin", "/wp-admin/",
            "/phpmyadmin", "/phpmyadmin/", "/phpmyadmin/index.php", "/pma/", "/webadmin", "/panel", "/cpanel",
            "/dashboard", "/console", "/owa/auth/logon.aspx"};
        for (const auto p : PATHS) {
            if (path == p)
                return true;
        }
        return false;
    }

    // Matches each path exactly or with one trailing slash: "/private/" matches, "/private/x" does
    // not.
    static bool is_basic_path(std::string_view path) {
        static constexpr std::string_view PATHS[] = {"/manager/html", "/manager/status", "/host-manager/html",
                                                     "/private", "/secure", "/cgi-bin/admin"};
        for (const auto p : PATHS) {
            if (path == p || (path.size() == p.size() + 1 && path.substr(0, p.size()) == p && path.back() == '/'))
                return true;
        }
        return false;
    }

    Reply unauthorized() const {
        return {401, "Unauthorized", "text/html; charset=iso-8859-1",
                error_page(401, "Unauthorized",
                           "This server could not verify that you\nare authorized to access the document\n"
                           "requested.  Either you supplied the wrong\ncredentials (e.g., bad password), or your\n"
                           "browser doesn't understand how to supply\nthe credentials required."),
                "WWW-Authenticate: Basic realm=\"Restricted Area\"\r\n"};
    }

    // A urlencoded form with a password field is a login attempt, whatever the path.
    void take_form(std::string_view body) {
        static constexpr std::string_view USER_FIELDS[] = {"username", "user", "login", "email", "log", "uname",
                                                           "user_login", "j_username", "pma_username", "usr", "name"};
        static constexpr std::string_view PASSWORD_FIELDS[] = {"password", "pass", "passwd", "pwd", "j_password",
                                                               "pma_password", "user_pass", "pw"};
        // Field names are URL-decoded and compared case-insensitively, and the first user field
        // and first password field win. Example: "Username=bob&pwd=x%21" records user "bob" and
        // password "x!". A form without a password field records nothing; one without a user field
        // records an empty user.
        std::optional<std::string> user, password;
        while (!body.empty()) {
            const auto amp = body.find('&');
            const std::string_view pair = body.substr(0, amp);
            body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
            const auto eq = pair.find('=');
            const std::string name = upper_ascii(url_decode(pair.substr(0, eq)));
            const std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
            for (const auto f : USER_FIELDS) {
                if (!user && name == upper_ascii(f))
                    user = value;
            }
            for (const auto f : PASSWORD_FIELDS) {
                if (!password && name == upper_ascii(f))
                    password = value;
            }
        }
        if (password) {
            add_login(record, user.value_or(""), *password);
            ++attempts;
        }
    }

    static std::string login_html(bool failed) {
        std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                           "<title>Sign in</title>\n"
                           "<style>body{font-family:sans-serif;background:#f3f4f6;margin:0}"
                           "form{max-width:320px;margin:12vh auto;background:#fff;padding:2em;border-radius:6px;"
                           "box-shadow:0 1px 4px rgba(0,0,0,.2)}input{display:block;width:100%;margin:.5em 0 1em;"
                           "padding:.5em;box-sizing:border-box}.error{color:#b91c1c}</style>\n"
                           "</head><body>\n<form method=\"post\" action=\"\">\n<h2>Sign in</h2>\n";
        if (failed)
            page += "<p class=\"error\">Invalid username or password.</p>\n";
        page += "<label>Username<input type=\"text\" name=\"username\" autocomplete=\"username\"></label>\n"
                "<label>Password<input type=\"password\" name=\"password\" autocomplete=\"current-password\"></label>\n"
                "<input type=\"submit\" value=\"Sign in\">\n</form>\n</body></html>\n";
        return page;
    }
};

// The cluster's id: a node keeps it for its life, so it is derived from the host name rather
// than drawn per connection (a new id on every request is a tell).
std::string cluster_uuid() {
    // Two 64-bit hashes over the host name plus a fixed suffix give 16 bytes, so the id is the
    // same on every connection to one host.
    static const std::string uuid = [] {
        std::uint64_t a = 1469598103934665603ULL, b = 7809847782465536322ULL;
        for (const char c : decoy_host_name() + "/elasticsearch") {
            a = (a ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
            b = (b ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
        }
        std::string bytes;
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>(a >> (8 * i));
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>(b >> (8 * i));
        // 16 bytes encode to 24 characters ending in "=="; keeping 22 drops the padding.
        std::string text = base64_encode(bytes).substr(0, 22);
        for (auto& c : text)
            c = c == '+' ? '-' : c == '/' ? '_' : c; // URL-safe Base64, as Elasticsearch writes ids
        return text;
    }();
    return uuid;
}

// Replaces invalid UTF-8, escapes quote and backslash, and drops control bytes below 0x20,
// newlines included; no surrounding quotes are added.
std::string json_quoted(std::string_view text) {
    std::string quoted;
    for (const char c : clean_text(text)) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            quoted += c;
    }
    return quoted;
}

// An Elasticsearch node without security: its banner, empty searches, errors in its JSON.
class ElasticsearchConversation final : public HttpConversation {
public:
    explicit ElasticsearchConversation(const ElasticsearchIdentity& identity) : id(identity) {
        record.protocol = "elasticsearch";
    }

protected:
    // With no Date or Server lines, headers below writes only the product header, the extra lines,
    // the type and the length.
    std::string server_headers() const override { return {}; }
    std::string error_content_type() const override { return JSON; }

    // Elasticsearch's own order and case: the product header (7.14 and later), then type and
    // length, nothing else; keep-alive is HTTP/1.1's default and is not spelt out.
    std::string headers(const Reply& reply, bool) const override {
        // keep_alive is ignored here, so no Connection header is written even when answer closes
        // the connection.
        std::string out;
        if (id.product_header)
            out += "X-elastic-product: Elasticsearch\r\n";
        out += reply.extra_headers;
        out += "content-type: " + reply.content_type + "\r\n";
        out += "content-length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        return out;
    }

    Reply route(const Request& request, std::string_view path) override {
        const bool read = request.method() == http::verb::get || request.method() == http::verb::head;
        // Reads of the root give the banner; other methods on the root fall through to the 405
        // below.
        if ((path == "/" || path.empty()) && read)
            return {200, "OK", JSON, banner()};
        // Any path ending in /_search, with any method, gets zero hits.
        if (path.size() >= 8 && path.substr(path.size() - 8) == "/_search")
            return {
                200, "OK", JSON,
                "{\"took\":1,\"timed_out\":false,\"_shards\":{\"total\":0,\"successful\":0,\"skipped\":0,"
                "\"failed\":0},\"hits\":{\"total\":{\"value\":0,\"relation\":\"eq\"},\"max_score\":null,\"hits\":[]}}"};
        // substr(0, 13) matches "/_cat/indices" and anything after it, each answered with an empty
        // list.
        if (path.substr(0, 13) == "/_cat/indices")
            return {200, "OK", "text/plain; charset=UTF-8", {}};
        if (path == "/_cluster/health")
            return {200, "OK", JSON,
                    "{\"cluster_name\":\"" + id.cluster_name +
                        "\",\"status\":\"green\",\"timed_out\":false,\"number_of_nodes\":1,"
                        "\"number_of_data_nodes\":1,\"active_primary_shards\":0,\"active_shards\":0,\"relocating_"
                        "shards\":0,"
                        "\"initializing_shards\":0,\"unassigned_shards\":0,\"delayed_unassigned_shards\":0,"
                        "\"number_of_pending_tasks\":0,\"number_of_in_flight_fetch\":0,\"task_max_waiting_in_queue_"
                        "millis\":0,"
                        "\"active_shards_percent_as_number\":100.0}"};
        // Remaining root requests, and any path whose first segment starts with '_', are API
        // errors; everything else is an index lookup.
        if (path == "/" || path.empty() || (path.size() > 1 && path[1] == '_')) {
            // A path of the API's own that the node does not serve, or a method "/" does not take.
            const std::string method(request.method_string());
            const std::string reason = "Incorrect HTTP method for uri [" + json_quoted(view(request.target())) +
                                       "] and method [" + json_quoted(method) + "], allowed: [GET, HEAD]";
            if (path == "/" || path.empty())
                return {405, "Method Not Allowed", JSON, "{\"error\":\"" + reason + "\",\"status\":405}",
                        "Allow: GET,HEAD\r\n"};
            return {400, "Bad Request", JSON,
                    "{\"error\":\"no handler found for uri [" + json_quoted(view(request.target())) + "] and method [" +
                        json_quoted(method) + "]\"}"};
        }
        // The first path segment is taken as the index name, so "/logs/_doc/1" gives "logs".
        const auto slash = path.find('/', 1);
        const std::string quoted =
            json_quoted(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
        const std::string cause = "{\"type\":\"index_not_found_exception\",\"reason\":\"no such index [" + quoted +
                                  "]\",\"resource.type\":\"index_or_alias\",\"resource.id\":\"" + quoted +
                                  "\",\"index_uuid\":\"_na_\",\"index\":\"" + quoted + "\"}";
        // The cause's outer braces are stripped, so the same fields appear both in root_cause and
        // at the error's top level.
        return {404, "Not Found", JSON,
                "{\"error\":{\"root_cause\":[" + cause + "]," + cause.substr(1, cause.size() - 2) +
                    "},\"status\":404}"};
    }

    // Used for parse-error replies, whose content type is JSON here; the detail text is ignored
    // and reason appears twice.
    std::string error_page(int status, std::string_view reason, std::string_view) const override {
        return "{\"error\":{\"root_cause\":[{\"type\":\"illegal_argument_exception\",\"reason\":\"" +
               std::string(reason) + "\"}],\"type\":\"illegal_argument_exception\",\"reason\":\"" +
               std::string(reason) + "\"},\"status\":" + std::to_string(status) + "}";
    }

private:
    static constexpr const char* JSON = "application/json; charset=UTF-8";

    // "/" as the node writes it: pretty-printed, " : " between names and values.
    std::string banner() const {
        // The node name is the host name and the cluster id is the shared cluster_uuid; the
        // identity supplies every other field.
        return "{\n  \"name\" : \"" + json_quoted(decoy_host_name()) + "\",\n  \"cluster_name\" : \"" +
               id.cluster_name + "\",\n  \"cluster_uuid\" : \"" + cluster_uuid() +
               "\",\n  \"version\" : {\n    \"number\" : \"" + id.version + "\",\n    \"build_flavor\" : \"" +
               id.build_flavor + "\",\n    \"build_type\" : \"" + id.build_type + "\",\n    \"build_hash\" : \"" +
               id.build_hash + "\",\n    \"build_date\" : \"" + id.build_date +
               "\",\n    \"build_snapshot\" : false,\n    \"lucene_version\" : \"" + id.lucene_version +
               "\",\n    \"minimum_wire_compatibility_version\" : \"" + id.minimum_wire_version +
               "\",\n    \"minimum_index_compatibility_version\" : \"" + id.minimum_index_version +
               "\"\n  },\n  \"tagline\" : \"You Know, for Search\"\n}\n";
    }

    // Held by value, so the conversation never refers back to the identity it was built from.
    ElasticsearchIdentity id;
};

} // namespace

// Each connection gets its own WebConversation; port is used only as the footer's fallback.
std::unique_ptr<Conversation> make_http_conversation(const Persona& persona, int port) {
    return std::make_unique<WebConversation>(persona, port);
}

// Built once on first call. The values follow ElasticsearchIdentity's declaration order, so the
// last one is product_header.
const ElasticsearchIdentity& elasticsearch_7_10() {
    static const ElasticsearchIdentity identity{"elasticsearch",
                                                "7.10.2",
                                                "default",
                                                "deb",
                                                "747e1cc71def077253878a59143c1f785afa92b9",
                                                "2021-01-13T00:42:12.435326Z",
                                                "8.7.0",
                                                "6.8.0",
                                                "6.0.0-beta1",
                                                false};
    return identity;
}

const ElasticsearchIdentity& elasticsearch_7_17() {
    static const ElasticsearchIdentity identity{"elasticsearch",
                                                "7.17.9",
                                                "default",
                                                "deb",
                                                "ef48222227ee6b9e70e502f0f0daa52435ee634d",
                                                "2023-01-31T05:34:43.305517834Z",
                                                "8.11.1",
                                                "6.8.0",
                                                "6.0.0-beta1",
                                                true};
    return identity;
}

// The factory without an identity uses the 7.10 one.
std::unique_ptr<Conversation> make_elasticsearch_conversation() {
    return make_elasticsearch_conversation_for(elasticsearch_7_10());
}

std::unique_ptr<Conversation> make_elasticsearch_conversation_for(const ElasticsearchIdentity& identity) {
    return std::make_unique<ElasticsearchConversation>(identity);
}

} // namespace vantrel::decoys

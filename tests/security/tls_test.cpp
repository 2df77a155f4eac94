// The dashboard's TLS against clients that ask for what it must refuse: TLS 1.0 and 1.1,
// and NULL, anonymous or export cipher suites. Each refusal is only meaningful when the
// same client does get through to a server that allows it, so every client setting is
// first tried against a permissive OpenSSL server in this test.
#include "dashboard/server.h"

#include "core/app_files.h"
#include "support/os_support.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

struct ClientSetting {
    int version = 0;     // 0: any the library allows
    std::string ciphers; // TLS 1.2 and older; empty: the library's default
};

test::os::SocketHandle connect_to(int port) {
    const auto fd = test::os::connect_to("127.0.0.1", port);
    if (fd != test::os::NO_SOCKET) test::os::set_timeouts(fd, 5000);
    return fd;
}

// A client context restricted to the setting, with the security level lowered so the
// library itself does not refuse to offer old versions or weak suites.
CtxPtr client_context(const ClientSetting& s) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (s.version != 0) {
        SSL_CTX_set_min_proto_version(ctx.get(), s.version);
        SSL_CTX_set_max_proto_version(ctx.get(), s.version);
    }
    if (!s.ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), (s.ciphers + ":@SECLEVEL=0").c_str()) != 1)
        return {nullptr, &SSL_CTX_free};
    return ctx;
}

// The outcome of one handshake: the cipher agreed on, or nullopt when it failed.
std::optional<std::string> handshake(int port, const ClientSetting& setting) {
    CtxPtr ctx = client_context(setting);
    if (!ctx) return std::nullopt;
    const auto fd = connect_to(port);
    if (fd == test::os::NO_SOCKET) return std::nullopt;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, static_cast<int>(fd));
    std::optional<std::string> agreed;
    if (SSL_connect(ssl) == 1) {
        agreed = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    test::os::close_socket(fd);
    ERR_clear_error();
    return agreed;
}

// A server that allows everything the library knows, for the control handshakes.
class PermissiveServer {
public:
    explicit PermissiveServer(const std::filesystem::path& cert, const std::filesystem::path& key)
        : ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
        SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0");
        SSL_CTX_use_certificate_chain_file(ctx.get(), cert.string().c_str());
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.string().c_str(), SSL_FILETYPE_PEM);
        listener = test::os::listen_loopback(bound_port);
        thread = std::thread([this] { serve(); });
    }
    ~PermissiveServer() {
        // A connection of our own wakes the accepting thread, which then sees `stopping`.
        stopping = true;
        test::os::close_socket(test::os::connect_to("127.0.0.1", bound_port));
        thread.join();
        test::os::close_socket(listener);
    }
    int port() const { return bound_port; }

private:
    void serve() {
        for (;;) {
            const auto fd = test::os::accept_connection(listener);
            if (fd == test::os::NO_SOCKET || stopping) {
                test::os::close_socket(fd);
                return;
            }
            SSL* ssl = SSL_new(ctx.get());
            SSL_set_fd(ssl, static_cast<int>(fd));
            if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
            SSL_free(ssl);
            test::os::close_socket(fd);
            ERR_clear_error();
        }
    }

    CtxPtr ctx;
    test::os::SocketHandle listener = test::os::NO_SOCKET;
    int bound_port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

class DashboardTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app = std::make_unique<test::TempAppDir>();
        DashboardServerOptions options;
        options.bind_address = "127.0.0.1";
        options.snapshot = [] { return FeedSnapshot{}; };
        server = std::make_unique<DashboardServer>(options);
        ASSERT_TRUE(server->open(0));
        ASSERT_TRUE(server->uses_tls());
        thread = std::thread([] { server->run(); });
        control = std::make_unique<PermissiveServer>(CERT_FILE(), KEY_FILE());
    }
    static void TearDownTestSuite() {
        control.reset();
        server->stop();
        thread.join();
        server.reset();
        app.reset();
    }

    static inline std::unique_ptr<test::TempAppDir> app;
    static inline std::unique_ptr<DashboardServer> server;
    static inline std::unique_ptr<PermissiveServer> control;
    static inline std::thread thread;
};

TEST_F(DashboardTls, RefusesOldVersionsAndWeakSuites) {
    struct Row {
        const char* name;
        ClientSetting client;
    };
    const Row rows[] = {
        {"TLS 1.0", {TLS1_VERSION, {}}},
        {"TLS 1.1", {TLS1_1_VERSION, {}}},
        {"NULL encryption", {TLS1_2_VERSION, "eNULL"}},
        {"anonymous key exchange", {TLS1_2_VERSION, "aNULL"}},
        {"NULL encryption over TLS 1.0", {TLS1_VERSION, "eNULL"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The client really offers it: a server that allows it agrees.
        ASSERT_TRUE(handshake(control->port(), row.client).has_value()) << "the control handshake failed";
        const auto agreed = handshake(server->port(), row.client);
        EXPECT_FALSE(agreed.has_value()) << "the dashboard agreed on " << *agreed;
    }
}

// Export suites are gone from the library: a client cannot even ask for them, and none
// of the suites the dashboard agrees to is one.
TEST_F(DashboardTls, NoSuiteItAgreesToIsWeak) {
    EXPECT_FALSE(client_context({TLS1_2_VERSION, "EXPORT"})) << "the library still offers export suites";

    CtxPtr all = client_context({TLS1_2_VERSION, "ALL:COMPLEMENTOFALL"});
    ASSERT_TRUE(all);
    SSL* probe = SSL_new(all.get());
    STACK_OF(SSL_CIPHER)* known = SSL_get1_supported_ciphers(probe);
    std::vector<std::string> names;
    for (int i = 0; i < sk_SSL_CIPHER_num(known); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(known, i);
        if (std::string(SSL_CIPHER_get_version(c)) != "TLSv1.3") names.emplace_back(SSL_CIPHER_get_name(c));
    }
    sk_SSL_CIPHER_free(known);
    SSL_free(probe);
    ASSERT_GT(names.size(), 10u);

    std::vector<std::string> agreed;
    for (const std::string& name : names) {
        const auto got = handshake(server->port(), {TLS1_2_VERSION, name});
        if (got) agreed.push_back(*got);
    }
    ASSERT_FALSE(agreed.empty()) << "no TLS 1.2 suite at all";
    for (const std::string& name : agreed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find("NULL"), std::string::npos);
        EXPECT_EQ(name.find("EXP"), std::string::npos);
        EXPECT_EQ(name.find("ADH"), std::string::npos);
        EXPECT_EQ(name.find("AECDH"), std::string::npos);
    }
    // TLS 1.2 and 1.3 with the library's defaults work.
    EXPECT_TRUE(handshake(server->port(), {TLS1_2_VERSION, {}}));
    EXPECT_TRUE(handshake(server->port(), {TLS1_3_VERSION, {}}));
}

// The cipher `openssl s_client` agreed on, or empty when the handshake failed.
std::string s_client_cipher(int port, const std::string& options) {
    const std::string command = "echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " " + options + " 2>&1";
    const std::string out = test::os::shell_output(command).value_or("");
    const std::string mark = ", Cipher is ";
    const auto at = out.find(mark);
    if (at == std::string::npos) return {};
    std::string cipher = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    return cipher == "(NONE)" ? std::string() : cipher;
}

// TLS 1.2 offers only forward-secret AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305);
// RSA key exchange and CBC suites are refused. Each refused suite does get through to the
// permissive server, so the refusal is the dashboard's.
TEST_F(DashboardTls, OpenSslClientGetsOnlyForwardSecretAeadSuites) {
    const std::optional<std::string> version = test::os::shell_output("openssl version 2>/dev/null");
    if (!version) GTEST_SKIP() << "no shell to run the openssl tool";
    if (!version->starts_with("OpenSSL")) GTEST_SKIP() << "the openssl tool is not installed";
    struct Row {
        const char* options;
        bool agreed;
        bool control = true; // the permissive server agrees (it has no DH parameters for DHE)
    };
    const Row rows[] = {
        {"-tls1_2 -cipher AES128-SHA@SECLEVEL=0", false},           // RSA key exchange, CBC, SHA-1
        {"-tls1_2 -cipher AES256-GCM-SHA384@SECLEVEL=0", false},    // RSA key exchange
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0", false}, // CBC, SHA-1
        {"-tls1_2 -cipher ECDHE-RSA-AES256-SHA384@SECLEVEL=0", false},
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0", false, false},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
        {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", true},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
        {"-tls1_3", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        const std::string agreed = s_client_cipher(server->port(), row.options);
        if (row.agreed) {
            EXPECT_FALSE(agreed.empty());
            continue;
        }
        if (row.control) {
            ASSERT_FALSE(s_client_cipher(control->port(), row.options).empty()) << "the control handshake failed";
        }
        EXPECT_TRUE(agreed.empty()) << "the dashboard agreed on " << agreed;
    }
    // With everything offered, TLS 1.2 settles on an ECDHE AEAD suite.
    const std::string best = s_client_cipher(server->port(), "-tls1_2 -cipher ALL@SECLEVEL=0");
    EXPECT_TRUE(best.starts_with("ECDHE-")) << best;
    EXPECT_TRUE(best.find("GCM") != std::string::npos || best.find("CHACHA20") != std::string::npos) << best;
}

} // namespace
} // namespace vantrel

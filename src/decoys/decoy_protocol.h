#pragma once

#include "core/event_log.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

// What a decoy says and records, apart from any socket: the banner and reply bytes chosen
// by port number, and how the bytes a peer sent become the event's payload.
namespace vantrel::decoys {

inline constexpr std::string_view EMPTY_CONNECTION_PAYLOAD = "[Empty Connection]";

inline constexpr std::string_view SSH_BANNER = "SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n";
inline constexpr std::string_view FTP_BANNER = "220 FTP server ready.\r\n";
inline constexpr std::string_view TELNET_BANNER = "\r\nWindows Telnet Service\r\nlogin: ";
inline constexpr std::string_view HTTP_REPLY = "HTTP/1.1 200 OK\r\n"
                                               "Server: Apache/2.4.41 (Ubuntu)\r\n"
                                               "Content-Type: text/html; charset=UTF-8\r\n"
                                               "Content-Length: 0\r\n"
                                               "Connection: close\r\n"
                                               "\r\n";

// Each send and the one read of a connection get this long, each on its own.
inline constexpr std::chrono::milliseconds IO_TIME_LIMIT{2000};
// A connection costs one read of at most this many bytes, whatever the peer sends.
inline constexpr std::size_t READ_LIMIT = 2048;

// Bytes sent as soon as a connection on `port` is accepted; empty for silent ports.
std::string_view banner_for_port(int port);
// Whether `port` answers with HTTP_REPLY after its read.
bool sends_http_reply(int port);

// The received bytes as payload text: invalid UTF-8 dropped, Unicode white space trimmed.
std::string decode_payload(std::string_view bytes);

// The event of one connection, members in the order the log lines carry them.
EventRecord make_event(std::string timestamp, std::string src_ip, int port, std::string payload);

} // namespace vantrel::decoys

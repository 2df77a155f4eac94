/*
 * Answers MongoDB wire messages the way a mongod of a chosen build answers before a login. feed
 * buffers bytes and cuts out each length-prefixed message. parse_mongo_message finds the body
 * document of an OP_QUERY or OP_MSG, and read_command walks that document with BsonReader to fill
 * a MongoCommand. answer logs the command, builds the reply document with BsonWriter and frames it
 * in the opcode family the client used. The MongoIdentity decides the version fields, which hello
 * fields appear and how a refusal is worded.
 */
#include "decoys/protocols/mongodb.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

#include <chrono>
#include <cstdio>
#include <cstring>

// MongoDB with access control: hello/isMaster and buildInfo answered as a server does before
// a login, SCRAM's saslStart user recorded and refused, every other command refused in the
// build's words.
namespace vantrel::decoys {

const MongoIdentity& mongodb_ubuntu_20_04() {
    // Fields follow MongoIdentity's order: version, git version, version array, max wire version
    // 6, and true for the "not authorized on" wording of refusals.
    static const MongoIdentity identity{"3.6.8", "8e540c0b6db93ce994cc548f000900bdc740f80a", {3, 6, 8, 0}, 6, true};
    return identity;
}

const MongoIdentity& mongodb_6_0() {
    // Wire version 17 passes both the helloOk (13) and connectionId (8) checks in answer; false
    // picks the "requires authentication" wording.
    static const MongoIdentity identity{"6.0.14", "25225db95574916fecab3af75b184409f8713aef", {6, 0, 14, 0}, 17, false};
    return identity;
}

namespace {

// Opcodes from the wire header: an OP_QUERY is answered with OP_REPLY, an OP_MSG with OP_MSG.
constexpr std::uint32_t OP_REPLY = 1;
constexpr std::uint32_t OP_QUERY = 2004;
constexpr std::uint32_t OP_MSG = 2013;
// Largest whole message feed accepts, header included; a declared length above it ends the
// conversation without waiting for the rest.
constexpr std::size_t MESSAGE_LIMIT = 48 * 1024;

// One BSON document: walks its elements without reading past its end.
class BsonReader {
public:
    explicit BsonReader(std::string_view doc) : doc(doc) {}

    // A document must declare its own exact length in its first four bytes and end in NUL; the
    // smallest, the empty document, is 5 bytes.
    bool valid() const {
        return doc.size() >= 5 && read_le32(doc, 0) == doc.size() && doc.back() == '\0';
    }

    // Calls visit(type, key, value) for each element; stops at the first it cannot size.
    template <typename Visit> void each(Visit visit) const {
        if (!valid())
            return;
        // Elements start after the length prefix, and the loop stops short of the trailing NUL.
        std::size_t at = 4;
        while (at < doc.size() - 1) {
            const auto type = static_cast<unsigned char>(doc[at++]);
            const auto key_end = doc.find('\0', at);
            if (key_end == std::string_view::npos)
                return;
            const std::string_view key = doc.substr(at, key_end - at);
            at = key_end + 1;
            std::size_t size = 0;
            switch (type) {
            // Fixed sizes: double, date, timestamp and int64 take 8 bytes, int32 4, bool 1,
            // ObjectId 12, decimal128 16, and null, max key and min key nothing.
            case 0x01: case 0x09: case 0x11: case 0x12: size = 8; break;
            case 0x10: size = 4; break;
            case 0x08: size = 1; break;
            case 0x07: size = 12; break;
            case 0x13: size = 16; break;
            case 0x0a: case 0x7f: case 0xff: size = 0; break;
            // String-like types carry a length that counts their text and NUL but not itself,
            // hence the added 4; "abc" takes 4 + 4 = 8 bytes.
            case 0x02: case 0x0d: case 0x0e:
                if (at + 4 > doc.size())
                    return;
                size = 4 + std::size_t(read_le32(doc, at));
                break;
            // Embedded documents and arrays begin with a length that already counts their own
            // prefix.
            case 0x03: case 0x04:
                if (at + 4 > doc.size())
                    return;
                size = read_le32(doc, at);
                break;
            // Binary data is a 4-byte length, one subtype byte, then the data, so it takes 5 bytes
            // more than its stated length.
            case 0x05:
                if (at + 4 > doc.size())
                    return;
                size = 5 + std::size_t(read_le32(doc, at));
                break;
            // An unknown type has no known size, so the walk cannot go on.
            default:
                return;
            }
            // The element must end before the document's closing NUL; the subtraction keeps a huge
            // declared size from wrapping.
            if (size > doc.size() - 1 - at)
                return;
            visit(type, key, doc.substr(at, size));
            at += size;
        }
    }

    // A string element's text.
    static std::string text(std::string_view value) {
        // Needs at least the 4-byte length and the NUL; the text between them is returned, so a
        // 9-byte value gives 4 characters.
        if (value.size() < 5)
            return {};
        return std::string(value.substr(4, value.size() - 5));
    }

private:
    std::string_view doc;
};

// Builds one BSON document by appending elements to body; done() adds the length prefix and
// closing NUL, so its result can be nested in another writer through document().
class BsonWriter {
public:
    BsonWriter& boolean(std::string_view key, bool value) {
        head(0x08, key);
        body += value ? '\x01' : '\x00';
        return *this;
    }
    BsonWriter& int32(std::string_view key, std::int32_t value) {
        head(0x10, key);
        put_le32(body, static_cast<std::uint32_t>(value));
        return *this;
    }
    BsonWriter& number(std::string_view key, double value) {
        head(0x01, key);
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        // The double's IEEE bits go out little-endian, low half first.
        put_le32(body, static_cast<std::uint32_t>(bits));
        put_le32(body, static_cast<std::uint32_t>(bits >> 32));
        return *this;
    }
    BsonWriter& date(std::string_view key, std::int64_t millis) {
        head(0x09, key);
        put_le32(body, static_cast<std::uint32_t>(millis));
        put_le32(body, static_cast<std::uint32_t>(static_cast<std::uint64_t>(millis) >> 32));
        return *this;
    }
    BsonWriter& string(std::string_view key, std::string_view value) {
        head(0x02, key);
        put_le32(body, static_cast<std::uint32_t>(value.size() + 1));
        body += value;
        body += '\0';
        return *this;
    }
    // doc must already be a finished document from done(); an array is such a document keyed "0",
    // "1", ... and stored under type 0x04.
    BsonWriter& document(std::string_view key, const std::string& doc, bool array = false) {
        head(array ? 0x04 : 0x03, key);
        body += doc;
        return *this;
    }
    std::string done() const {
        std::string out;
        // The length counts the 4-byte prefix, the elements and the closing NUL, hence body + 5.
        put_le32(out, static_cast<std::uint32_t>(body.size() + 5));
        return out + body + '\0';
    }

private:
    // Every element starts with its type byte and its key as a NUL-terminated string.
    void head(char type, std::string_view key) {
        body += type;
        body += key;
        body += '\0';
    }
    std::string body;
};

// A value as the server's log and errors print it ("1.0", "1", "\"x\"", "true").
std::string value_text(unsigned type, std::string_view value) {
    switch (type) {
    case 0x01: {
        std::uint64_t bits = read_le32(value, 0) | std::uint64_t(read_le32(value, 4)) << 32;
        double number;
        std::memcpy(&number, &bits, sizeof number);
        char text[32];
        // Whole numbers within ±1e15 print with a trailing ".0" (1 gives "1.0"); other values go
        // through %g.
        if (number == static_cast<double>(static_cast<long long>(number)) && number > -1e15 && number < 1e15)
            std::snprintf(text, sizeof text, "%lld.0", static_cast<long long>(number));
        else
            std::snprintf(text, sizeof text, "%g", number);
        return text;
    }
    case 0x10:
        return std::to_string(static_cast<std::int32_t>(read_le32(value, 0)));
    case 0x08:
        return value[0] ? "true" : "false";
    case 0x02:
        // Strings are cut to 64 bytes before quoting.
        return "\"" + clean_text(BsonReader::text(value).substr(0, 64)) + "\"";
    default:
        // Other types are not spelled out.
        return "{ ... }";
    }
}

// Fills a command from its body document: the first key names the command, a string "$db" gives
// the database, and each element adds a "key: value" pair to text.
void read_command(std::string_view doc, MongoCommand& command) {
    bool first = true;
    BsonReader(doc).each([&](unsigned type, std::string_view key, std::string_view value) {
        if (first) {
            command.name = std::string(key);
            first = false;
        }
        if (key == "$db" && type == 0x02)
            command.db = BsonReader::text(value);
        // The check comes before appending, so the last pair added can take text past 256
        // characters.
        if (command.text.size() < 256)
            command.text +=
                (command.text.empty() ? "{ " : ", ") + clean_text(key.substr(0, 64)) + ": " + value_text(type, value);
        // Names are read from the name strings inside the driver and application subdocuments; the
        // application name wins when both are present.
        if (key == "client" && type == 0x03) {
            // client: {driver: {name, version}, application: {name}}
            std::string driver, application;
            BsonReader(value).each([&](unsigned t, std::string_view k, std::string_view v) {
                if (t != 0x03)
                    return;
                BsonReader(v).each([&](unsigned t2, std::string_view k2, std::string_view v2) {
                    if (t2 != 0x02 || k2 != "name")
                        return;
                    if (k == "driver")
                        driver = BsonReader::text(v2);
                    else if (k == "application")
                        application = BsonReader::text(v2);
                });
            });
            command.client = !application.empty() ? application : driver;
        }
        // SCRAM's first message travels as binary: skipping the 4-byte length and subtype byte
        // leaves its text. The search for "n=" starts at 3 to pass the "n,," header, and the user
        // runs to the next comma or the end, so "n,,n=admin,r=x" gives "admin".
        if (key == "payload" && type == 0x05 && value.size() >= 5) {
            // SCRAM client-first: "n,,n=<user>,r=<nonce>"
            const std::string_view payload = value.substr(5);
            const auto start = payload.find("n=", 3);
            if (start != std::string_view::npos) {
                const auto end = payload.find(',', start);
                command.sasl_user = std::string(payload.substr(start + 2, end == std::string_view::npos ? std::string_view::npos : end - start - 2));
            }
        }
    });
}

} // namespace

// Checks the 16-byte header (length, request id, response-to, opcode) against the buffer size,
// finds the body document for the opcode, and gives nothing if a length runs past the message or
// the document fails valid().
std::optional<MongoCommand> parse_mongo_message(std::string_view m) {
    if (m.size() < 16 || read_le32(m, 0) != m.size())
        return std::nullopt;
    MongoCommand command;
    command.request_id = read_le32(m, 4);
    command.opcode = read_le32(m, 12);
    std::size_t at = 16;
    std::string_view doc;
    if (command.opcode == OP_QUERY) {
        // flags, full collection name, skip, return, query document
        at += 4;
        const auto name_end = m.find('\0', at);
        if (name_end == std::string_view::npos)
            return std::nullopt;
        const std::string_view collection = m.substr(at, name_end - at);
        // The database is the collection name up to its first dot: "admin.$cmd" gives "admin".
        command.db = std::string(collection.substr(0, collection.find('.')));
        // Skips the name's NUL and the 8 bytes of skip and return counts to reach the query
        // document.
        at = name_end + 1 + 8;
        if (at + 4 > m.size())
            return std::nullopt;
        const std::size_t size = read_le32(m, at);
        if (size > m.size() - at)
            return std::nullopt;
        doc = m.substr(at, size);
    } else if (command.opcode == OP_MSG) {
        // flag bits, then sections; the body is the kind-0 section.
        at += 4;
        // Sections are skipped by their leading length until the first kind-0 one; if none
        // appears, doc stays empty and fails valid() below.
        while (at < m.size() && doc.empty()) {
            const char kind = m[at++];
            if (at + 4 > m.size())
                return std::nullopt;
            const std::size_t size = read_le32(m, at);
            if (size > m.size() - at)
                return std::nullopt;
            if (kind == 0)
                doc = m.substr(at, size);
            at += size;
        }
    } else {
        return std::nullopt;
    }
    if (!BsonReader(doc).valid())
        return std::nullopt;
    read_command(doc, command);
    return command;
}

namespace {

// One client connection: pending holds bytes of an incomplete message, reply_id numbers the
// replies, attempts counts logins and done ends the exchange.
class MongoConversation final : public Conversation {
public:
    explicit MongoConversation(const MongoIdentity& identity) : id(identity) { record.protocol = "mongodb"; }
    // Nothing is sent first; the client speaks first.
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        // A length below the 16-byte header or above MESSAGE_LIMIT ends the exchange, and an
        // incomplete message waits for more input.
        while (!done && pending.size() >= 4) {
            const std::size_t size = read_le32(pending, 0);
            if (size < 16 || size > MESSAGE_LIMIT) {
                record.transcript.add("[not a MongoDB message]");
                done = true;
                break;
            }
            if (pending.size() < size)
                break;
            const std::string message = pending.substr(0, size);
            pending.erase(0, size);
            // A message whose body cannot be found or parsed ends the conversation without a
            // reply.
            const auto command = parse_mongo_message(message);
            if (!command) {
                record.transcript.add("[malformed message]");
                done = true;
                break;
            }
            out += answer(*command);
        }
        return out;
    }

private:
    // Logs the command, with the SCRAM user when one was found, keeps the first client name seen,
    // then picks the reply by the upper-cased name, so "isMaster" and "ismaster" both match.
    std::string answer(const MongoCommand& command) {
        if (command.sasl_user.empty())
            record.transcript.add(clean_text(command.name));
        else
            record.transcript.add_login(clean_text(command.name) +
                                        " user=" + readable_text(command.sasl_user, NAME_LIMIT));
        if (!command.client.empty() && record.client.empty())
            record.client = clean_text(command.client);
        const std::string name = upper_ascii(command.name);
        std::string doc;
        if (name == "HELLO" || name == "ISMASTER") {
            // localTime is the current wall-clock time in milliseconds since the epoch.
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            BsonWriter writer;
            // helloOk appears only for builds with wire version 13 or more.
            if (id.max_wire_version >= 13)
                writer.boolean("helloOk", true);
            writer.boolean("ismaster", true)
                .int32("maxBsonObjectSize", 16777216)
                .int32("maxMessageSizeBytes", 48000000)
                .int32("maxWriteBatchSize", 100000)
                .date("localTime", now)
                .int32("logicalSessionTimeoutMinutes", 30);
            if (id.max_wire_version >= 8) // 4.2 and later name the connection
                writer.int32("connectionId", 17);
            doc = writer.int32("minWireVersion", 0)
                      .int32("maxWireVersion", id.max_wire_version)
                      .boolean("readOnly", false)
                      .number("ok", 1.0)
                      .done();
        } else if (name == "BUILDINFO") {
            const std::string versions = BsonWriter()
                                             .int32("0", id.version_array[0])
                                             .int32("1", id.version_array[1])
                                             .int32("2", id.version_array[2])
                                             .int32("3", id.version_array[3])
                                             .done();
            doc = BsonWriter()
                      .string("version", id.version)
                      .string("gitVersion", id.git_version)
                      .document("versionArray", versions, true)
                      .int32("bits", 64)
                      .boolean("debug", false)
                      .int32("maxBsonObjectSize", 16777216)
                      .number("ok", 1.0)
                      .done();
        } else if (name == "SASLSTART" || name == "AUTHENTICATE") {
            // Each saslStart or authenticate is recorded as a login, even with no user found; on
            // reaching MAX_ATTEMPTS the refusal is still sent but the conversation ends.
            record.logins.push_back({{"user", clean_text(command.sasl_user)}});
            if (++attempts >= MAX_ATTEMPTS)
                done = true;
            doc = BsonWriter()
                      .number("ok", 0.0)
                      .string("errmsg", "Authentication failed.")
                      .int32("code", 18)
                      .string("codeName", "AuthenticationFailed")
                      .done();
        } else {
            // Any other command is refused with code 13. With not_authorized_text the message
            // echoes the database and command text, such as "not authorized on admin to execute
            // command { listDatabases: 1.0, $db: "admin" }"; without it only the command name is
            // given.
            doc = BsonWriter()
                      .number("ok", 0.0)
                      .string("errmsg",
                              id.not_authorized_text
                                  ? "not authorized on " + clean_text(command.db.substr(0, 64)) +
                                        " to execute command " + command.text + " }"
                                  : "command " + clean_text(command.name.substr(0, 64)) + " requires authentication")
                      .int32("code", 13)
                      .string("codeName", "Unauthorized")
                      .done();
        }
        std::string body;
        // An OP_REPLY body: response flags, an 8-byte cursor id of zero, the starting index and a
        // count of one document.
        if (command.opcode == OP_QUERY) {
            put_le32(body, 8); // await capable
            put_le32(body, 0); // cursor id
            put_le32(body, 0);
            put_le32(body, 0); // starting from
            put_le32(body, 1); // number returned
        } else {
            // An OP_MSG reply is flag bits 0 and a single kind-0 section holding the document.
            put_le32(body, 0); // flag bits
            body += '\0';      // body section
        }
        body += doc;
        std::string out;
        // Header: total length including its own 16 bytes, a new request id, the client's request
        // id as response-to, then the opcode.
        put_le32(out, static_cast<std::uint32_t>(body.size() + 16));
        put_le32(out, ++reply_id);
        put_le32(out, command.request_id);
        put_le32(out, command.opcode == OP_QUERY ? OP_REPLY : OP_MSG);
        return out + body;
    }

    MongoIdentity id;
    std::string pending;
    // Incremented before use, so the first reply carries 1001.
    std::uint32_t reply_id = 1000;
    int attempts = 0;
    bool done = false;
};

} // namespace

// The default conversation uses the Ubuntu 20.04 (3.6.8) identity.
std::unique_ptr<Conversation> make_mongodb_conversation() {
    return make_mongodb_conversation_for(mongodb_ubuntu_20_04());
}

std::unique_ptr<Conversation> make_mongodb_conversation_for(const MongoIdentity& identity) {
    return std::make_unique<MongoConversation>(identity);
}

} // namespace vantrel::decoys

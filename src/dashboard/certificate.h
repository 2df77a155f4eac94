#pragma once

#include <optional>
#include <string>

namespace vantrel {

// A certificate and its private key, both in PEM.
struct CertificatePem {
    std::string cert;
    std::string key;
    ~CertificatePem();
};

// Makes "cert.pem" and "key.pem" in APP_DIR unless both exist: an RSA 2048 key (e 65537),
// a self-signed X.509 v3 certificate for "Honeypot Vantrel SOC" valid 365 days with the one
// extension subjectAltName IP:127.0.0.1, signed with SHA-256. A file written before a
// failure stays. When a pair was made but could not be written (a full disk, a directory
// that refuses it), the pair is given back so the dashboard can still serve it from memory.
std::optional<CertificatePem> generate_local_ssl_certificate();

} // namespace vantrel

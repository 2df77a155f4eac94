#pragma once

namespace vantrel {

// Makes "cert.pem" and "key.pem" in APP_DIR unless both exist: an RSA 2048 key (e 65537),
// a self-signed X.509 v3 certificate for "Honeypot Vantrel SOC" valid 365 days with the one
// extension subjectAltName IP:127.0.0.1, signed with SHA-256. Failures are silent; a file
// written before a failure stays.
void generate_local_ssl_certificate();

} // namespace vantrel

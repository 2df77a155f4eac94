#pragma once

#include "decoys/personas/persona.h"

#include <filesystem>
#include <string>

namespace vantrel::decoys {

// The TLS decoys' key and certificate as one PEM text, read from `file` when it holds a
// usable pair, else made (a self-signed certificate for this machine's host name) and
// written there owner-only, made the way `shape` names. Empty when neither works.
std::string load_or_make_decoy_certificate(const std::filesystem::path& file,
                                           CertificateShape shape = CertificateShape::snakeoil);

} // namespace vantrel::decoys

#pragma once

#include <util/openssl/DataSource.h>

namespace util::openssl {

/// The trust anchor of timestamp responses. A PEM file named by
/// ZQ_TRUSTED_TIMESTAMP_ROOT_CERTIFICATE (or ZEMBO_TRUSTED_TIMESTAMP_ROOT_CERTIFICATE) replaces the
/// root certificate built into the library; the file is read when the source is used, and one that
/// cannot be read fails the check rather than falling back to the built-in root. Unset or empty: a
/// memory source over the built-in certificate's PEM text.
DataSource getTrustedTimestampRootSource();

} // namespace util::openssl

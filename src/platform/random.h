#pragma once

// The system's cryptographic random source.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::platform {

// `n` bytes from the kernel's CSPRNG. Aborts if the kernel refuses, since no
// caller can do anything sound without randomness.
std::string random_bytes(std::size_t n);
std::uint64_t random_u64();
// 2*n lower-case hexadecimal digits of n random bytes.
std::string random_hex(std::size_t n);
// `n` characters drawn uniformly from A-Z, a-z and 0-9: the unguessable
// part of names made beside other files.
std::string random_alphanumeric(std::size_t n);
// A random (version 4) UUID: 36 characters, hyphenated, lower case.
std::string random_uuid();

}  // namespace qm::platform

// SHA-1 digests: texture identities, login signatures and the salt.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SHA1_SIZE = 20;

// Digest of a whole buffer.
void sha1(uint8_t digest[SHA1_SIZE], const void *data, size_t length);
// 40 lowercase hex digits and a NUL into `out` (at least 41 bytes).
void sha1_to_str(char *out, const uint8_t digest[SHA1_SIZE]);
// 1 and the digest of the file's bytes, or 0 (WARNING) when it cannot be opened.
int sha1_file(const char *path, uint8_t digest[SHA1_SIZE]);

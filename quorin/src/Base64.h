// Base64 decoding of envelope text: the standard and the URL-safe alphabet at once ('+' and '-'
// are 62, '/' and '_' are 63), padded with '='.
//
// The decoder is lenient by design: it reports nothing. '=' adds no bits wherever it stands and
// only a run of up to three '=' at the end shortens the result; each output byte that takes bits
// from a byte outside both alphabets is 0xFF; text whose length is not a multiple of 4 gives no
// bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decodes text into a new string of the decoded bytes.
std::string base64Decode(std::string_view text);

// Decodes length bytes at in into out; gives the number of bytes decoded, 0 when length is 0 or
// not a multiple of 4 or capacity is below length / 4 * 3 (nothing is written then).
size_t base64DecodeInto(const char* in, size_t length, char* out, size_t capacity);

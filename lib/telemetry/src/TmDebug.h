// Telemetry client: console tracing helpers; the account token never reaches the console in
// the clear.
#pragma once

#include <cstddef>

// Room for a masked token: at most four leading characters, "****" and the NUL.
constexpr size_t TM_MASKED_TOKEN_SIZE = 9;

// Writes the token's first four characters followed by "****" (only "****" when the token is
// too short to show any part of it safely, or null).
void tmMaskToken(const char* token, char* out);

// Prints `text` on the console with every occurrence of `token` masked.
void tmPrintRedacted(const char* text, const char* token);

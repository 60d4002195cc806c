// Raw IPC bodies past the bridge's limit. Such a body is read and dropped, and the call still
// reaches its command with an empty body and this header among the request's, so that the
// command answers with its own error instead of the page finding the connection reset. No request
// can carry the header itself: a name with a colon is no HTTP field name.
#pragma once

#include <cstddef>
#include <string_view>

namespace ondix::shell {

inline constexpr std::size_t kMaxRawBody = 32 * 1024 * 1024;
inline constexpr std::string_view kBodyTooLargeHeader = ":corpo-grande";

}  // namespace ondix::shell

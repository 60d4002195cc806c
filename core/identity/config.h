// Values shared with the service, kept in one place.
#pragma once

#include <string_view>

namespace ondix::config {

// Reverse-domain application identifier; also the credential-store service name.
inline constexpr std::string_view kAppId = "com.ondix.viewer";

// The service used when ONDIX_SERVIDOR is not set: the local service that the run script
// starts on loopback (there is no public deployment this build could point at).
inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:47800/";
inline constexpr unsigned short kDefaultServicePort = 47800;

// The program's version, the one the UI's configuration (ui/package.json) gives: reported when
// registering the device, logged at start and answered to the pages.
inline constexpr std::string_view kAppVersion = "0.2.11";

// Domain-separation prefixes placed before what the device signs, so that a signature made
// for a login can never be replayed as a device-linking proof and the reverse. Both are
// exactly 21 ASCII bytes and must match the service.
inline constexpr std::string_view kAuthSigningPrefix = "ondix-signaling-auth1";
inline constexpr std::string_view kLinkSigningPrefix = "ondix-device-link-v01";
static_assert(kAuthSigningPrefix.size() == 21);
static_assert(kLinkSigningPrefix.size() == 21);

}  // namespace ondix::config

// The service's version text and build time, and the platform words that crash reports carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr int v_version_major = 8;
inline constexpr int v_version_minor = 4;
inline constexpr int v_version_patch = 1;
inline constexpr int v_version_build = 51439;
inline constexpr std::string_view v_version_suffix = "";

// The system and the processor this program was built for.
inline constexpr std::string_view v_platform_os = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view v_platform_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view v_platform_arch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view v_platform_arch = "x86";
#else
inline constexpr std::string_view v_platform_arch = "unknown";
#endif

// The build time as the version record states it (UTC).
inline constexpr std::string_view v_build_time_text = "2017-09-18T00:10:17Z";

// Fill the two values below; start-up calls them first thing.
void setup_version();
void setup_build_ts();

// "8.4.1 BUILD 51439 (linux)": sent as v_version with every payment-server request and in
// version and device-information replies.
std::string_view v_version();
// The build time in seconds since the epoch; the device clock is not set from a computer whose
// clock lies more than a day before it.
std::int64_t v_build_ts();

// Seconds since the epoch of an ISO 8601 UTC time "YYYY-MM-DDThh:mm:ssZ"; none when the text has
// another form or names no real date.
std::optional<std::int64_t> v_parse_utc_time(std::string_view text);

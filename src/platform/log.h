// The process-wide file logger: "HH:MM:SS [LEVEL] message\n", UTC, Info and above only.
#pragma once

#include <string>
#include <string_view>

namespace ruze::platform::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Opens the log file for appending (created when missing, never truncated). Returns an empty
// string on success, else the system error text. Until it succeeds, records are discarded.
std::string open_file(const std::string& path);
bool is_open();

// Writes one record when its level passes the threshold (Info). Thread-safe; a failed write is
// ignored.
void write(Level level, std::string_view message);

inline void error(std::string_view m) { write(Level::Error, m); }
inline void warn(std::string_view m) { write(Level::Warn, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void debug(std::string_view m) { write(Level::Debug, m); }

// The time stamp for a Unix time in seconds: "HH:MM:SS" in UTC.
std::string format_stamp(long long unix_seconds);

}  // namespace ruze::platform::log

// Process-wide logging with per-target level filtering.
//
// A target is the module path of the code that logs ("ondix_viewer::app::estado",
// "ondix_core::signaling"). A record is written as one line on standard output: time stamp,
// level, target, then the message followed by its fields written as `nome=valor`:
//
//   static auto& log = ondix::log::get("ondix_core::signaling");
//   log.warn("conexão perdida erro={}", e.message());
//
// The filter uses the directive syntax `level,target=level,...`; a target directive covers that
// target and every target below it (`ondix_viewer` covers `ondix_viewer::app::estado`), the most
// specific directive wins, and a bare level sets the level of everything else.
#pragma once

#include <spdlog/logger.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondix::log {

inline constexpr std::string_view kDefaultFilter = "info,ondix_viewer=debug";
// The standard filter variable of the logging facility.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };

  // Strict: any directive that does not parse makes the whole text invalid. Empty text (or only
  // commas and spaces) is invalid too.
  static std::optional<Filter> parse(std::string_view text);
  // Lenient: directives that do not parse are skipped.
  static Filter parse_lenient(std::string_view text);

  // The level in force for `target` (records below it are dropped): the directive with the
  // longest target covering it, else the last bare level, else off.
  spdlog::level::level_enum level_for(std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  static std::optional<Directive> parse_directive(std::string_view text);
  std::vector<Directive> directives_;
};

// The filter taken from the environment: the filter variable when it is set and parses,
// otherwise the default filter parsed leniently.
Filter filter_from_environment();

// True when colour escapes should be written: "NO_COLOR" unset or empty.
bool colour_from_environment();

// Installs the process-wide logging: records to standard output, filtered by `filter`. With
// `colour`, levels are coloured where standard output is a colour terminal, never elsewhere.
// Loggers already handed out take the new levels.
void install(const Filter& filter, bool colour);

// A text from outside (a peer's path, a name) as a log field: control characters escaped
// (\n, \r, \t, \xNN; a backslash doubled) so that it cannot start or forge a line, and cut
// at a character boundary after `max_bytes` with the original length noted.
std::string field(std::string_view text, std::size_t max_bytes = 200);

// The logger of one target. The reference stays valid for the life of the process; safe from
// any thread. Before `install` runs, loggers use the default filter without colour.
spdlog::logger& get(std::string_view target);

}  // namespace ondix::log

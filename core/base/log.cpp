/*
 * Builds filters from text, keeps one process-wide registry of loggers and escapes text for log
 * lines. Filter text is split at commas, each piece becomes a directive, and level_for picks the
 * one in force for a target. The registry holds the current filter, the single sink and the
 * loggers by target, under one mutex. A logger takes its level from the filter when get first
 * creates it, and install recomputes the levels of those that exist, so the two can be called in
 * either order.
 */
#include "core/base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace ondix::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `a` is folded to lower case, and only in ASCII, so `b` must already be lower case, as the
// names in parse_level are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  using spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, level_enum> kNames[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off},
      {"5", level_enum::trace},     {"4", level_enum::debug},     {"3", level_enum::info},
      {"2", level_enum::warn},      {"1", level_enum::err},       {"0", level_enum::off},
  };
  for (const auto& [name, level] : kNames)
    if (iequals(s, name)) return level;
  return std::nullopt;
}

// Letters outside ASCII, spaces and brackets are refused, since what passes here is compared byte
// for byte with the targets given to get.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `target` is covered by `prefix` when equal to it or below it in the module path.
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  // The separator must follow the prefix: `ondix_viewer` covers `ondix_viewer::app` but not
  // `ondix_viewerx`, whose next character is `x`.
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The mutex guards the filter and the map. The default filter and the colourless sink are set up
// here, so get works before install.
struct Registry {
  std::mutex mutex;
  Filter filter = Filter::parse_lenient(kDefaultFilter);
  std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never);
    // The pattern writes a literal `Z`, so the time must be formatted as UTC. `%^` and `%$` bound
    // the part that is coloured, here the level.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v", spdlog::pattern_time_type::utc));
  }
};

Registry& registry() {
  // Never destroyed: loggers may be used from threads that outlive static destruction.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::optional<Filter::Directive> Filter::parse_directive(std::string_view text) {
  text = trim(text);
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // A level name is tried first, so `debug` or `3` alone sets the bare level, and only other
    // words can be targets.
    if (auto level = parse_level(text)) return Directive{"", *level};
    // A target alone enables every level for it.
    if (valid_target(text)) return Directive{std::string(text), spdlog::level::trace};
    return std::nullopt;
  }
  const auto target = trim(text.substr(0, eq));
  const auto level = parse_level(trim(text.substr(eq + 1)));
  // An empty target is refused, so `=info` does not parse. A directive with an empty target thus
  // comes only from a bare level, which level_for relies on.
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // With `<=`, a text without commas or an empty last piece still gets its turn. For `info,a` (6
  // bytes) start goes 0, 5, 7 and the loop ends.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = trim(text.substr(start, end - start));
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return std::nullopt;
      f.directives_.push_back(std::move(*d));
    }
    start = end + 1;
  }
  if (f.directives_.empty()) return std::nullopt;
  return f;
}

Filter Filter::parse_lenient(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    // An empty piece is neither a level nor a target, so it yields no directive and is skipped
    // like a bad one.
    if (auto d = parse_directive(text.substr(start, end - start))) f.directives_.push_back(*d);
    start = end + 1;
  }
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      // Covering prefixes of equal length are the same text, so `>=` lets the later of two
      // directives for one target win.
      bare = &d;
    } else if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  if (best) return best->level;
  if (bare) return bare->level;
  return spdlog::level::off;
}

Filter filter_from_environment() {
  if (const char* v = std::getenv(kFilterVariable)) {
    // The parse is strict, so one bad directive drops the whole value, and a variable set to
    // nothing also gives the default.
    if (auto f = Filter::parse(v)) return *f;
  }
  return Filter::parse_lenient(kDefaultFilter);
}

bool colour_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void install(const Filter& filter, bool colour) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Stored before the levels are recomputed, and kept for loggers that get creates later.
  r.filter = filter;
  // Automatic: escapes only where standard output is a terminal that shows colour, as spdlog
  // decides it; a file, a pipe or the journal gets plain text.
  r.sink->set_color_mode(colour ? spdlog::color_mode::automatic : spdlog::color_mode::never);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
}

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    logger->set_level(r.filter.level_for(target));
    // Flushes after every record that is written, so lines show at once even when output goes to a
    // pipe or file.
    logger->flush_on(spdlog::level::trace);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  // The reference outlives the lock because the map shares ownership of the logger and no entry is
  // ever removed.
  return *it->second;
}

std::string field(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  // The limit counts bytes written, not bytes read, so escapes use it up faster. It is checked
  // before each step, so the last escape may run a few bytes past it.
  for (; i < text.size() && out.size() < max_bytes; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      // Doubled so that a backslash and `n` in the text cannot be mistaken for an escaped line
      // break.
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control character (U+0080..U+009F), which some terminals obey.
      static constexpr char kHex[] = "0123456789abcdef";
      const auto d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[d >> 4];
      out += kHex[d & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  // Never end inside a multi-byte character.
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    out += text[i];
    ++i;
  }
  if (i < text.size()) out += "…(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace ondix::log

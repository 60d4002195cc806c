// Files dropped on a page from the desktop: the page holds their bytes, not their paths, so it
// streams them here and the program sends them from this private staging folder like any chosen
// file. The folder is the user's own (0700, checked not to be a link); each dropped file gets a
// subfolder of its own named by a random token, so the file keeps its own (sanitised) name for the
// partner. Pieces must arrive in order; a file is at most the transfer size limit and everything
// staged together at most `max_total`. A session's files are removed when it ends, all of them at
// start and at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ondix::app {

inline constexpr std::uint64_t kMaxStagedBytes = 1ull << 36;  // 64 GiB

class DropStaging {
 public:
  explicit DropStaging(std::filesystem::path root, std::uint64_t max_total = kMaxStagedBytes);
  ~DropStaging();
  DropStaging(const DropStaging&) = delete;
  DropStaging& operator=(const DropStaging&) = delete;

  struct Piece {
    std::string session_id;
    std::string name;          // the file's name as the page gave it (UTF-8)
    std::uint64_t total = 0;   // the file's size
    std::uint64_t offset = 0;  // where this piece starts
    std::string token;         // empty for the first piece
    std::string_view bytes;
  };
  struct Staged {
    std::string token;
    std::optional<std::string> path;  // set once the last byte is written
  };
  // Writes one piece; on refusal, the files family's error code ("not_allowed", "interno", ...).
  std::variant<Staged, std::string> write(const Piece& piece);

  // Removes every file staged for `session_id`.
  void clear_session(const std::string& session_id);
  // Removes everything staged (also what an earlier run left).
  void clear_all();

  const std::filesystem::path& root() const { return root_; }

 private:
  struct Entry {
    std::string session_id;
    std::filesystem::path path;
    std::uint64_t total = 0;
    std::uint64_t written = 0;
    int fd = -1;
  };
  bool ensure_root();
  void drop(std::map<std::string, Entry>::iterator it);

  std::filesystem::path root_;
  std::uint64_t max_total_;
  std::uint64_t reserved_ = 0;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The name a dropped file is staged under: its last path component without control characters,
// at most 255 bytes (cut at a character boundary); none for an empty, "." or ".." name.
std::optional<std::string> safe_drop_name(std::string_view name);

}  // namespace ondix::app

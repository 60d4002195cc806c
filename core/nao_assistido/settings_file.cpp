/*
 * Loads and stores one settings record per profile as a small JSON file below a root-owned folder.
 * A read walks down by descriptor from the base folder to the settings folder to the file, checks
 * owner and mode at each step, and hands the bytes to parse_arquivo. A store serializes the
 * record, creates the missing folders, puts them through the same folder check and renames a fully
 * written temporary file into place. Nothing is remembered between calls, and refusals come back
 * as text.
 */
#include "core/nao_assistido/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/nao_assistido/unique_fd.h"
#include "core/pake/strict_json.h"

namespace ondix::nao_assistido {

using json::Value;

namespace {

constexpr std::string_view kSettingsFolderName = "nao-assistido";
// Traversable by everyone (the configuring user opens the file by name), listable by root only.
constexpr mode_t kSettingsFolderMode = 0711;
constexpr mode_t kBaseFolderMode = 0755;

// Opening with O_NOFOLLOW and O_DIRECTORY reports a link as ELOOP or, together with O_PATH, as
// ENOTDIR, so both count. A plain file in the folder's place gives ENOTDIR too and gets the same
// text.
bool is_link_errno(int err) { return err == ELOOP || err == ENOTDIR; }

// Throws instead of returning an error, so it has to run inside parse_arquivo's try block.
template <std::size_t N>
std::array<std::uint8_t, N> byte_array(Value j, std::string_view key) {
  if (!j.is_array()) throw pake::json_error(fmt::format("invalid type for `{}`", key));
  // The exact length is settled before the loop, which writes through out[i++] with no bound of
  // its own. For N = 16, [1,2,3] stops here with "invalid length 3".
  if (j.size() != N) {
    throw pake::json_error(
        fmt::format("invalid length {}, expected an array of {} elements", j.size(), N));
  }
  std::array<std::uint8_t, N> out{};
  std::size_t i = 0;
  for (Value v : j) out[i++] = static_cast<std::uint8_t>(pake::unsigned_at_most(v, 255));
  return out;
}

// The access list of a settings file: root reads and writes, `reader` reads, nobody else.
// Written as the kernel's xattr form of a POSIX access ACL.
std::vector<std::uint8_t> reader_acl(uid_t reader) {
  // Each entry takes 8 bytes in the attribute, so the five below and the 4-byte version make 44.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kUndefined = 0xFFFFFFFF;
  // The kernel accepts entries only in ascending tag order, and a named user entry requires a mask
  // entry. Entries that name nobody carry the undefined id.
  const Entry entries[] = {
      {0x01, 6, kUndefined},  // owner (root): read and write
      {0x02, 4, reader},      // the configuring user: read
      {0x04, 0, kUndefined},  // owning group: nothing
      {0x10, 4, kUndefined},  // mask: read at most, for everyone but the owner
      {0x20, 0, kUndefined},  // others: nothing
  };
  std::vector<std::uint8_t> out;
  // Low byte first, as the attribute format demands on any machine: id 65534 becomes FE FF 00 00.
  auto put16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto put32 = [&](std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v));
    put16(static_cast<std::uint16_t>(v >> 16));
  };
  put32(2);  // format version
  for (const auto& e : entries) {
    put16(e.tag);
    put16(e.perm);
    put32(e.id);
  }
  return out;
}

// mkdir -p, each folder made here given exactly kBaseFolderMode whatever the umask.
std::optional<std::string> create_folders(const std::filesystem::path& path) {
  std::filesystem::path sofar;
  for (const auto& part : path) {
    sofar /= part;
    // The root and the empty part left by a trailing slash name nothing to create.
    if (part == "/" || part.empty()) continue;
    if (mkdir(sofar.c_str(), kBaseFolderMode) != 0) {
      // A folder that already exists keeps its owner and mode. Whether it is acceptable is decided
      // later by open_checked_folder.
      if (errno == EEXIST) continue;
      return system_text(errno);
    }
    // mkdir's mode is cut by the umask (0755 under 077 gives 0700), so it is set again through a
    // descriptor that cannot have followed a link.
    UniqueFd made(open(sofar.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made || fchmod(made.get(), kBaseFolderMode) != 0) return system_text(errno);
  }
  return std::nullopt;
}

}  // namespace

UnattendedConfig UnattendedConfig::clone() const {
  UnattendedConfig out;
  out.authorised_ids = authorised_ids;
  // The verifier can't be copied implicitly, so it is duplicated through its own clone; an absent
  // one stays absent.
  if (verifier) out.verifier = verifier->clone();
  out.facade_salt = facade_salt;
  return out;
}

// Callers must pass errno before another call can change it, which is why several of them save it
// first.
std::string system_text(int err) {
  return fmt::format("{} (0x{:08X})", std::strerror(err), static_cast<unsigned>(err));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// The length and the character test both work on bytes, so a non-ASCII letter fails. With neither
// "." nor "/" allowed, a name that passes cannot lead out of the settings folder.
bool is_valid_profile_name(std::string_view perfil) {
  if (perfil.size() > 32) return false;
  for (char c : perfil) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty profile differs from no profile: it gives "config-.json", not "config.json".
std::string config_file_name(const std::optional<std::string>& perfil) {
  if (!perfil) return "config.json";
  return fmt::format("config-{}.json", *perfil);
}

// Looks at the open descriptor rather than a path, so the object judged is the one used afterwards
// even if the name is changed meanwhile. It also works on O_PATH descriptors.
std::optional<std::string> check_owner_and_mode(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return system_text(errno);
  if (st.st_uid != 0) return "dono não é Administradores nem SYSTEM";
  // With an access ACL the group bits are its mask, which bounds every named entry: no write
  // bit here means nobody but root may write.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "DACL dá escrita a outro usuário";
  return std::nullopt;
}

std::variant<int, std::string> open_checked_folder(int dir_fd, const std::filesystem::path& name,
                                                   bool* missing) {
  // Reset on entry, so one flag can serve several calls in a row.
  if (missing) *missing = false;
  // O_PATH: the configuring user may pass through the settings folder but not list it.
  UniqueFd fd(openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // The error text is returned as well in this case, so a caller that treats missing as harmless
    // must test the flag before the variant.
    if (err == ENOENT && missing) *missing = true;
    if (is_link_errno(err)) return std::string("a pasta é um link");
    return "abrir a pasta: " + system_text(err);
  }
  if (auto e = check_owner_and_mode(fd.get())) return *e;
  // Ownership passes to the caller, who must close the descriptor; on a refusal above, UniqueFd
  // has already closed it.
  return fd.release();
}

std::variant<bool, std::string> path_is_link(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent is not a folder, so the path cannot exist and counts as missing.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return system_text(errno);
  }
  return S_ISLNK(st.st_mode);
}

std::variant<UnattendedConfig, std::string> parse_arquivo(std::string_view bytes) {
  std::uint64_t versao = 0;
  UnattendedConfig out;
  try {
    // The verifier's bytes pass through the tree: it is wiped when this returns.
    json::SecretTree tree;
    pake::parse_strict(bytes, tree);
    // The slots follow the order of the names in the list below. Only "versao" is read without a
    // test; the others may be left unset.
    std::optional<Value> vals[4];
    pake::record_fields(tree.root(), "struct Arquivo",
                        {"versao", "verificador", "ids_autorizados", "sal_fachada"}, 1, vals);
    versao = pake::unsigned_at_most(*vals[0], UINT32_MAX);
    if (vals[1]) {
      auto v = pake::fixed_verifier_from_value(*vals[1]);
      // Rethrown so that this failure gets the same "arquivo inválido" prefix as the rest.
      if (auto* e = std::get_if<std::string>(&v)) throw pake::json_error(*e);
      out.verifier = std::move(std::get<pake::FixedVerifier>(v));
    }
    if (vals[2]) {
      if (!vals[2]->is_array()) throw pake::json_error("invalid type for `ids_autorizados`");
      for (Value id : *vals[2])
        out.authorised_ids.push_back(pake::unsigned_at_most(id, UINT64_MAX));
    }
    if (vals[3]) out.facade_salt = byte_array<16>(*vals[3], "sal_fachada");
  } catch (const std::exception& e) {
    return fmt::format("arquivo inválido: {}", e.what());
  }
  // Checked after the other fields, so a version 2 file with a malformed field is reported as
  // invalid, not as unknown. A number above 32 bits, such as 4294967296, never gets here.
  if (versao != 1) return fmt::format("versão {} desconhecida", versao);
  return out;
}

SecretString serialize_arquivo(const UnattendedConfig& record) {
  SecretString verifier;
  if (record.verifier) verifier = SecretString(pake::fixed_verifier_to_json(*record.verifier));
  // An id needs at most 20 digits and a comma, hence 21; a salt byte needs three digits and a
  // comma, hence 4. The 128 covers the keys and punctuation.
  std::string out;
  // Sized once so that no reallocation leaves a copy of the verifier behind.
  out.reserve(128 + verifier.size() + record.authorised_ids.size() * 21 + 16 * 4);
  out += "{\"versao\":1,\"verificador\":";
  out += record.verifier ? verifier.view() : std::string_view("null");
  out += ",\"ids_autorizados\":[";
  for (std::size_t i = 0; i < record.authorised_ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(record.authorised_ids[i]);
  }
  out += "],\"sal_fachada\":";
  if (record.facade_salt) {
    out += '[';
    for (std::size_t i = 0; i < 16; ++i) {
      if (i) out += ',';
      out += std::to_string((*record.facade_salt)[i]);
    }
    out += ']';
  } else {
    out += "null";
  }
  out += '}';
  return SecretString(std::move(out));
}

ReadResult read_unattended_file(const UnattendedPaths& paths,
                                const std::optional<std::string>& perfil) {
  // Refused before the name becomes part of a path.
  if (perfil && !is_valid_profile_name(*perfil)) return std::string("perfil inválido");
  // The folders are checked too: in a folder someone else may write, root-owned files could be
  // swapped or replayed.
  bool missing = false;
  auto base = open_checked_folder(AT_FDCWD, paths.base, &missing);
  // Tested before the error text, because a missing folder sets both.
  if (missing) return Absent{};
  if (auto* e = std::get_if<std::string>(&base)) return *e;
  UniqueFd base_fd(std::get<int>(base));
  // Resolved relative to the base already checked, so renaming or replacing the base path now
  // cannot redirect the lookup.
  auto settings = open_checked_folder(base_fd.get(), std::string(kSettingsFolderName), &missing);
  if (missing) return Absent{};
  if (auto* e = std::get_if<std::string>(&settings)) return *e;
  UniqueFd dir(std::get<int>(settings));

  const auto name = config_file_name(perfil);
  // Non-blocking so that a FIFO in its place cannot stall the reader.
  UniqueFd fd(
      openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return Absent{};
    if (err == ELOOP) return std::string("não é um arquivo comum");
    return "abrir: " + system_text(err);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return system_text(errno);
  // A folder or a FIFO can be opened for reading without an error, so the type has to be checked
  // here.
  if (!S_ISREG(st.st_mode)) return std::string("não é um arquivo comum");
  if (auto e = check_owner_and_mode(fd.get())) return *e;
  // The bound is inclusive, 65536 bytes being accepted, and it is applied before the size is used
  // to allocate.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsBytes) {
    return std::string("arquivo grande demais");
  }
  SecretBytes buffer(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // read may return fewer bytes than asked or be interrupted. If the file shrinks meanwhile, the
  // loop ends early and only the bytes received are parsed; growth beyond the measured size is not
  // read.
  while (got < buffer.size()) {
    const auto n = read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_text(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto parsed = parse_arquivo(std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
  if (auto* e = std::get_if<std::string>(&parsed)) return std::move(*e);
  return std::move(std::get<UnattendedConfig>(parsed));
}

std::optional<std::string> store_unattended_file(const UnattendedPaths& paths,
                                                 const std::optional<std::string>& perfil,
                                                 uid_t reader_uid, const UnattendedConfig& record) {
  const SecretString body = serialize_arquivo(record);
  // Used before create_folders, which would take an existing link for a finished folder, and again
  // after it, in case a link appeared in between.
  const auto link_refusal = [&]() -> std::optional<std::string> {
    auto is_link = path_is_link(paths.base);
    if (auto* e = std::get_if<std::string>(&is_link)) return *e;
    if (std::get<bool>(is_link)) return paths.base.string() + " é um link; recusado";
    return std::nullopt;
  };
  if (auto e = link_refusal()) return e;
  if (auto e = create_folders(paths.base)) return "criar a pasta base: " + *e;
  if (auto e = link_refusal()) return e;
  // A base folder that the reader would refuse makes the stored file useless: refuse here too.
  auto base = open_checked_folder(AT_FDCWD, paths.base);
  if (auto* e = std::get_if<std::string>(&base)) return *e;
  UniqueFd base_fd(std::get<int>(base));

  struct stat st {};
  const std::string folder(kSettingsFolderName);
  // Any failure here leads to mkdirat, whose own errno then supplies the text. An existing folder
  // skips this block and keeps its mode.
  if (fstatat(base_fd.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (mkdirat(base_fd.get(), folder.c_str(), kSettingsFolderMode) != 0) {
      return "criar a pasta: " + system_text(errno);
    }
    // The mode given to mkdir passed through the umask; set it exactly.
    UniqueFd created(
        openat(base_fd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!created || fchmod(created.get(), kSettingsFolderMode) != 0) {
      return "criar a pasta: " + system_text(errno);
    }
  }
  // New and existing folders alike must pass the check before anything is written inside.
  auto settings = open_checked_folder(base_fd.get(), folder);
  if (auto* e = std::get_if<std::string>(&settings)) return *e;
  UniqueFd dir(std::get<int>(settings));

  const auto final_name = config_file_name(perfil);
  const auto random = pake::random_16_bytes();
  // The temporary file sits beside its target, because rename replaces atomically only within one
  // filesystem. Eight random bytes give 16 hex digits, as in "config.json.0011223344556677.tmp".
  const auto temp_name = fmt::format("{}.{}.tmp", final_name,
                                     hex_lower(std::span<const std::uint8_t>(random.data(), 8)));

  // O_EXCL makes an existing name an error, so the content never goes into a file somebody else
  // created.
  UniqueFd fd(openat(dir.get(), temp_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return "criar o arquivo: " + system_text(errno);
  // The text is built before the call, so closing and unlinking cannot disturb the errno it
  // reports.
  const auto fail = [&](std::string text) -> std::optional<std::string> {
    fd.reset();
    unlinkat(dir.get(), temp_name.c_str(), 0);
    return text;
  };
  // Owner, mode and access list are all set while the file is still empty, so its content is never
  // exposed under other permissions.
  if (fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), 0600) != 0) {
    return fail("descritor inválido: " + system_text(errno));
  }
  // Root already reads as the owner. For anyone else the list's mask shows up as the group bits,
  // turning mode 0600 into 0640.
  if (reader_uid != 0) {
    const auto acl = reader_acl(reader_uid);
    if (fsetxattr(fd.get(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      return fail("descritor inválido: " + system_text(errno));
    }
  }
  const auto bytes = body.bytes();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("gravar: " + system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (fsync(fd.get()) != 0) return fail("gravar: " + system_text(errno));
  // close can still report a write error. The descriptor is released first so that UniqueFd does
  // not close it a second time.
  if (close(fd.release()) != 0) {
    const int err = errno;
    unlinkat(dir.get(), temp_name.c_str(), 0);
    return "gravar: " + system_text(err);
  }
  // Readers opening the final name get either the whole old file or the whole new one.
  if (renameat(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str()) != 0) {
    const int err = errno;
    unlinkat(dir.get(), temp_name.c_str(), 0);
    return "substituir: " + system_text(err);
  }
  // The replacement itself reaches the disk with the folder's entry.
  UniqueFd sync_dir(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is not reported, as the new file is already in place.
  if (sync_dir) fsync(sync_dir.get());
  return std::nullopt;
}

}  // namespace ondix::nao_assistido

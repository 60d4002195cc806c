#include "core/identity/key_store.h"

#include "core/base/log.h"
#include "core/base/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ondix::identity {
namespace {

IdentityError failure(std::string detail) {
  return IdentityError{IdentityError::Kind::VaultFailure, std::move(detail), {}, 0};
}

}  // namespace

Result<std::optional<SecretBytes>, IdentityError> FileKeyStore::get() {
  // O_NONBLOCK: a FIFO at the name must not hold the start waiting for a writer.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SecretBytes>{};
    return err(failure(path_.string() + ": " + std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return err(failure(path_.string() + ": arquivo de chave com dono ou permissões inseguros"));
  }
  SecretBytes bytes(128);
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return err(failure(path_.string() + ": " + std::strerror(e)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == bytes.size()) break;  // far larger than any key: reported as corrupt
  }
  ::close(fd);
  SecretBytes out(std::span<const std::uint8_t>(bytes.data(), got));
  return std::optional<SecretBytes>(std::move(out));
}

Result<void, IdentityError> FileKeyStore::set(std::span<const std::uint8_t> secret) {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return err(failure(path_.string() + ": " + ec.message()));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
  if (auto error = base::replace_small_file(path_, bytes)) return err(failure(std::move(*error)));
  return {};
}

Result<void, IdentityError> FileKeyStore::remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return err(failure(path_.string() + ": " + std::strerror(errno)));
  return {};
}

// -- selection -------------------------------------------------------------------------------

std::string device_key_user(const std::optional<std::string>& profile) {
  return profile ? "device-key-" + *profile : std::string("device-key");
}

namespace {

// The note says "secret-service" once the Secret Service holds this profile's key; the
// fallback key file is its own note.
class SelectingKeyStore : public KeyStore {
 public:
  SelectingKeyStore(std::unique_ptr<KeyStore> vault, std::unique_ptr<FileKeyStore> file,
                    std::filesystem::path marker, std::function<bool()> vault_absent)
      : vault_(std::move(vault)),
        file_(std::move(file)),
        marker_(std::move(marker)),
        vault_absent_(std::move(vault_absent)) {}

  Result<std::optional<SecretBytes>, IdentityError> get() override {
    auto& store = choose();
    auto r = store.get();
    // A key found in the Secret Service pins it as this profile's store even when the note is
    // missing (the profile folder was made anew): a later start without the service must then
    // report it unavailable, not make a new key in a file and lose the device ID.
    if (r && r->has_value() && &store == vault_.get()) write_marker();
    return r;
  }
  Result<void, IdentityError> set(std::span<const std::uint8_t> secret) override {
    auto& log = log::get("ondix_core::identity");
    KeyStore* store = &choose();
    std::error_code ec;
    const bool noted = std::filesystem::exists(marker_, ec);
    auto r = store->set(secret);
    // A Secret Service with no collection to hold the key, and none it would make, keeps no key
    // at all: the program would stay without an identity for good. Where no key of this profile
    // was ever kept there, it counts as no Secret Service, and the key file becomes this
    // profile's store from now on. Where the note says that the service holds the key, its
    // collection is only out of reach: moving to a file would leave the key behind for good.
    if (!r && store == vault_.get() && r.error().kind == IdentityError::Kind::VaultNoCollection) {
      if (noted) {
        r.error().kind = IdentityError::Kind::VaultUnavailable;
        return r;
      }
      log.warn(
          "chave do dispositivo em arquivo local (Secret Service sem coleção padrão) arquivo={} "
          "erro={}",
          file_->path().string(), r.error().text());
      store = file_.get();
      logged_ = store;
      r = store->set(secret);
    }
    if (!r) return r;
    if (store == vault_.get()) {
      write_marker();
      log.info("chave do dispositivo gravada no Secret Service");
    } else {
      log.info("chave do dispositivo gravada em arquivo local arquivo={}", file_->path().string());
    }
    return r;
  }
  Result<void, IdentityError> remove() override { return choose().remove(); }

 private:
  KeyStore& choose() {
    KeyStore* chosen = nullptr;
    std::error_code ec;
    if (std::filesystem::exists(file_->path(), ec) ||
        std::filesystem::is_symlink(file_->path(), ec))
      chosen = file_.get();
    else if (std::filesystem::exists(marker_, ec))
      chosen = vault_.get();
    else if (vault_absent_())
      chosen = file_.get();
    else
      chosen = vault_.get();
    if (chosen != logged_) {
      logged_ = chosen;
      auto& log = log::get("ondix_core::identity");
      if (chosen == file_.get())
        log.info("chave do dispositivo em arquivo local (sem Secret Service) arquivo={}",
                 file_->path().string());
      else
        log.info("chave do dispositivo no Secret Service");
    }
    return *chosen;
  }
  void write_marker() {
    std::error_code ec;
    if (std::filesystem::exists(marker_, ec)) return;
    std::filesystem::create_directories(marker_.parent_path(), ec);
    const int fd =
        ::open(marker_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      log::get("ondix_core::identity")
          .warn("falha ao anotar o Secret Service como armazenamento da chave arquivo={} erro={}",
                marker_.string(), std::strerror(errno));
      return;
    }
    static constexpr char kText[] = "secret-service\n";
    [[maybe_unused]] auto n = ::write(fd, kText, sizeof kText - 1);
    ::fsync(fd);
    ::close(fd);
  }

  std::unique_ptr<KeyStore> vault_;
  std::unique_ptr<FileKeyStore> file_;
  std::filesystem::path marker_;
  std::function<bool()> vault_absent_;
  KeyStore* logged_ = nullptr;
};

}  // namespace

std::unique_ptr<KeyStore> make_selecting_key_store(std::unique_ptr<KeyStore> vault,
                                                   std::unique_ptr<FileKeyStore> file,
                                                   std::filesystem::path marker,
                                                   std::function<bool()> vault_absent) {
  return std::make_unique<SelectingKeyStore>(std::move(vault), std::move(file), std::move(marker),
                                             std::move(vault_absent));
}

std::unique_ptr<KeyStore> make_device_key_store(DeviceKeyStoreOptions o) {
  auto file = std::make_unique<FileKeyStore>(o.folder / (o.user + ".key"));
  auto marker = o.folder / (o.user + ".armazenamento");
  auto vault = std::make_unique<SecretServiceKeyStore>(
      o.service, o.user, o.collection, SecretServiceKeyStore::kAnswerBound, [marker] {
        std::error_code ec;
        return std::filesystem::exists(marker, ec);
      });
  return make_selecting_key_store(std::move(vault), std::move(file), std::move(marker),
                                  [] { return SecretServiceKeyStore::service_absent(); });
}

}  // namespace ondix::identity

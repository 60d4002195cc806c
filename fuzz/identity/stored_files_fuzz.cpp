// The files the program reads back from the profile folder, which anything running as the user
// may have changed: the device record, the fallback key file, the attempt lockout record and the
// facade salt. The first byte picks one; the rest is the file's content.
//
// What a reader accepts it writes back and reads again to the same record. The key file and the
// device record are read through the real files and the identity procedure: a key is taken only
// when it is exactly a seed, and a stored device ID is kept only beside the key it belongs to.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/base/log.h"
#include "core/identity/identity.h"
#include "core/identity/key_store.h"
#include "core/nao_assistido/facade_salt.h"
#include "core/pake/lockout.h"

namespace fs = std::filesystem;
using namespace ondix;

namespace {

const fs::path& folder() {
  static const fs::path dir = [] {
    char name[] = "/tmp/ondix-fuzz-files-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    static const std::string keep = name;
    std::atexit([] { fs::remove_all(keep); });
    return fs::path(name);
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
  out.close();
  ::chmod(path.c_str(), 0600);
}

void device_record(std::string_view text) {
  auto rec = identity::parse_device_record(text);
  if (!rec) return;
  std::string again;
  try {
    again = identity::serialize_device_record(*rec);
  } catch (const std::exception&) {
    return;  // a name that is not UTF-8: the writer refuses it and the save fails
  }
  auto back = identity::parse_device_record(again);
  if (!back || !(*back == *rec)) __builtin_trap();
}

void lockout_record(std::string_view text) {
  auto r = pake::lockout_from_json(text);
  const auto* l = std::get_if<pake::Lockout>(&r);
  if (!l) return;
  auto back = pake::lockout_from_json(pake::lockout_to_json(*l));
  const auto* b = std::get_if<pake::Lockout>(&back);
  if (!b || !(*b == *l)) __builtin_trap();
  write_file(folder() / pake::kLockoutFileName, text);
  if (!(pake::load_lockout(folder() / pake::kLockoutFileName) == *l)) __builtin_trap();
}

void facade_salt(std::string_view text) {
  auto salt = ondix::nao_assistido::parse_facade_salt(text);
  if (!salt) return;
  if (ondix::nao_assistido::parse_facade_salt(ondix::nao_assistido::facade_salt_text(*salt)) !=
      salt)
    __builtin_trap();
}

// Input: one byte N, then the key file (N bytes; 255: no key file), then the device record.
void key_and_record(std::string_view in) {
  if (in.empty()) return;
  const std::size_t n = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  const fs::path key_path = folder() / "device-key";
  const fs::path record_path = folder() / "dispositivo.json";
  std::string_view key_bytes;
  if (n == 255) {
    fs::remove(key_path);
  } else {
    key_bytes = in.substr(0, n);
    in.remove_prefix(key_bytes.size());
    write_file(key_path, key_bytes);
  }
  write_file(record_path, in);

  identity::FileKeyStore keys(key_path);
  identity::DeviceRecordFile records(record_path);
  const auto stored = identity::parse_device_record(in);
  auto loaded = identity::load_or_create_identity(keys, records);
  if (!loaded) {
    // Only a wrong key size, a record that does not read, or a record that cannot be written.
    using K = identity::IdentityError::Kind;
    const auto kind = loaded.error().kind;
    if (kind == K::CorruptKey && (n == 255 || key_bytes.size() == identity::kSeedSize))
      __builtin_trap();
    if (kind == K::RecordInvalid && stored) __builtin_trap();
    return;
  }
  if (n != 255) {
    if (key_bytes.size() != identity::kSeedSize) __builtin_trap();
    const auto seed = loaded->key.seed();
    if (std::memcmp(seed.data(), key_bytes.data(), seed.size()) != 0) __builtin_trap();
  }
  if (loaded->device_id) {
    // Only the ID stored beside this very key survives.
    if (!stored || stored->device_id != loaded->device_id) __builtin_trap();
    const auto& pk = loaded->key.public_key();
    if (!std::equal(pk.begin(), pk.end(), stored->public_key.begin(), stored->public_key.end()))
      __builtin_trap();
  }
  // Whatever is on disk now reads back as the identity in memory.
  auto reread = records.load();
  if (!reread || !*reread) __builtin_trap();
  if (!(**reread == identity::device_record_from_identity(*loaded))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::install(log::Filter::parse_lenient("off"), false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      device_record(text);
      break;
    case 1:
      lockout_record(text);
      break;
    case 2:
      facade_salt(text);
      break;
    default:
      key_and_record(text);
      break;
  }
  return 0;
}

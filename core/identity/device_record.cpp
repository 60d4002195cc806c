// "dispositivo.json": reading, writing, and the file store.
#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/small_file.h"
#include "core/identity/identity.h"

#include <fcntl.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ondix::identity {
namespace {

IdentityError io_error(const std::filesystem::path& path, std::string detail) {
  return IdentityError{IdentityError::Kind::RecordIo, std::move(detail), path.string(), 0};
}

Result<std::optional<DeviceId>, std::string> read_id(json::Value n) {
  if (n.is_null()) return std::optional<DeviceId>{};
  if (!n.is_u64())
    return err(std::string("device_id: esperado número, encontrado ") +
               std::string(json::type_name(n.type())));
  auto id = is_valid_device_id(n.u64());
  if (!id) return err(std::string(kInvalidDeviceIdText));
  return std::optional<DeviceId>(*id);
}

Result<std::vector<std::uint8_t>, std::string> read_key(json::Value n) {
  if (!n.is_string()) return err(std::string("public_key: esperado string"));
  auto bytes = base64_decode(n.str());
  if (!bytes) return err(std::string("public_key: Base64 inválido"));
  return std::move(*bytes);
}

Result<std::string, std::string> read_name(json::Value n) {
  if (!n.is_string()) return err(std::string("name: esperado string"));
  return std::string(n.str());
}

}  // namespace

std::string serialize_device_record(const DeviceRecord& record) {
  nlohmann::ordered_json j;
  j["device_id"] = record.device_id ? nlohmann::ordered_json(record.device_id->value) : nullptr;
  j["public_key"] = base64_encode(record.public_key);
  j["name"] = record.name;
  return j.dump(2);  // throws on text that is not UTF-8
}

Result<DeviceRecord, std::string> parse_device_record(std::string_view bytes) {
  // A key given twice, known or not, is refused by the reader.
  auto tree = json::read(bytes);
  if (!tree) return err("JSON inválido: " + tree.error().text(bytes));
  const json::Value root = tree->root();
  DeviceRecord rec;
  if (root.is_array()) {
    if (root.size() != 3) return err(std::string("esperados 3 valores"));
    auto id = read_id(root.item(0));
    if (!id) return err(std::move(id.error()));
    auto key = read_key(root.item(1));
    if (!key) return err(std::move(key.error()));
    auto name = read_name(root.item(2));
    if (!name) return err(std::move(name.error()));
    return DeviceRecord{*id, std::move(*key), std::move(*name)};
  }
  if (!root.is_object()) return err(std::string("esperado um objeto"));
  bool seen_key = false, seen_name = false;
  for (json::Value v : root) {
    const std::string_view k = v.key();
    if (k == "device_id") {
      auto id = read_id(v);
      if (!id) return err(std::move(id.error()));
      rec.device_id = *id;
    } else if (k == "public_key") {
      seen_key = true;
      auto key = read_key(v);
      if (!key) return err(std::move(key.error()));
      rec.public_key = std::move(*key);
    } else if (k == "name") {
      seen_name = true;
      auto name = read_name(v);
      if (!name) return err(std::move(name.error()));
      rec.name = std::move(*name);
    }
  }
  if (!seen_key) return err(std::string("falta a chave public_key"));
  if (!seen_name) return err(std::string("falta a chave name"));
  return rec;
}

Result<std::optional<DeviceRecord>, IdentityError> DeviceRecordFile::load() {
  auto bytes = base::read_small_file(path_);
  if (!bytes) {
    if (bytes.error().kind == base::SmallFileError::Kind::missing)
      return std::optional<DeviceRecord>{};
    return err(io_error(path_, std::move(bytes.error().reason)));
  }
  auto rec = parse_device_record(*bytes);
  if (!rec)
    return err(IdentityError{IdentityError::Kind::RecordInvalid, std::move(rec.error()),
                             path_.string(), 0});
  return std::optional<DeviceRecord>(std::move(*rec));
}

Result<void, IdentityError> DeviceRecordFile::save(const DeviceRecord& record) {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return err(io_error(path_, ec.message()));
  }
  std::string text;
  try {
    text = serialize_device_record(record);
  } catch (const std::exception& e) {
    return err(IdentityError{IdentityError::Kind::RecordInvalid, e.what(), path_.string(), 0});
  }
  if (auto error = base::replace_small_file(path_, text))
    return err(io_error(path_, std::move(*error)));
  return {};
}

}  // namespace ondix::identity

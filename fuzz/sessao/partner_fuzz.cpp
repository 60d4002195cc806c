// Input: one byte choosing the declared picture type, one byte the name's length, the name, then
// the picture's bytes.
#include "app/sessao/vocab.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ondix;
  if (size < 2) return 0;
  signaling::RequesterAccount account;
  std::size_t name_len = data[1];
  if (name_len > size - 2) name_len = size - 2;
  account.display_name.assign(reinterpret_cast<const char*>(data + 2), name_len);
  if (data[0] & 0x80) {
    signaling::Photo photo;
    photo.content_type = static_cast<signaling::PhotoType>(data[0] % 4);
    photo.data.assign(data + 2 + name_len, data + size);
    account.photo = std::move(photo);
  }
  auto info = ondix::app::sessao::build_partner_info(account);
  if (info) {
    auto text =
        ondix::app::sessao::to_json(ondix::app::sessao::PedidoAcesso{{}, {}, "", 0, info}).dump();
    (void)text;
  }
  (void)ondix::app::sessao::checked_display_name(account.display_name);
  return 0;
}
